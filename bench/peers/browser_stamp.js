// ORVIK_JS_PACKAGE=DIR node browser_stamp.js IN [ROUNDS]
// The benchmark's text stamp (one red 12 pt line at 30 % opacity at 50,50 on every page) on IN
// with the WebAssembly build in Debian's headless Chromium (the package's browser entry, in its
// Web Worker; the time of a run includes handing the bytes to the worker and back) and with the
// native library through the Node package, each ROUNDS times (default 7) in one process:
// the first run's milliseconds and the median. Also the .wasm file's size, gzip -9 compressed.
// ORVIK_JS_PACKAGE is OUTDIR/package of scripts/build_npm.sh, built with emscripten present.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const zlib = require('node:zlib');
const { createRequire } = require('node:module');

const [input, roundsText] = process.argv.slice(2);
const pkg = process.env.ORVIK_JS_PACKAGE && path.resolve(process.env.ORVIK_JS_PACKAGE);
if (!input || !pkg) {
    console.error('usage: ORVIK_JS_PACKAGE=DIR node browser_stamp.js IN [ROUNDS]');
    process.exit(2);
}
const rounds = Math.max(1, Number(roundsText || 7));
const load = createRequire(path.join(pkg, 'index.js'));
const OPTIONS = { text: 'CONFIDENTIAL', at: [50, 50], size: 12, color: [255, 0, 0], opacity: 0.3 };
// The browser reaches nothing but this machine.
const LOOPBACK_ONLY = ['--proxy-server=http://127.0.0.1:9', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'];
const CHROMIUM = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));

function summary(name, times) {
    const sorted = [...times].sort((a, b) => a - b);
    return `${name}: first ${times[0].toFixed(1)} ms, median ${sorted[Math.floor((times.length - 1) / 2)].toFixed(1)} ms of ${times.length}`;
}

async function native(bytes) {
    const { Job } = load('./index.js');
    const job = new Job(OPTIONS);
    const times = [];
    for (let k = 0; k < rounds; ++k) {
        const t0 = process.hrtime.bigint();
        await job.run(bytes);
        times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    job.close();
    return times;
}

async function browser() {
    const types = { '.html': 'text/html', '.mjs': 'text/javascript', '.wasm': 'application/wasm' };
    const server = http.createServer((req, res) => {
        const name = decodeURIComponent(new URL(req.url, 'http://x').pathname);
        const file = name === '/input.pdf' ? path.resolve(input)
            : name === '/' ? null : path.join(pkg, name);
        if (file === null) {
            res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>bench</title>');
            return;
        }
        if (!file.startsWith(pkg) && file !== path.resolve(input)) return res.writeHead(404).end();
        if (!fs.existsSync(file)) return res.writeHead(404).end();
        res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
        fs.createReadStream(file).pipe(res);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const puppeteer = load('puppeteer-core');
    const chromium = await puppeteer.launch({ executablePath: CHROMIUM, headless: true,
                                              args: ['--no-sandbox', '--disable-gpu', ...LOOPBACK_ONLY] });
    try {
        const page = await chromium.newPage();
        await page.goto(`http://127.0.0.1:${server.address().port}/`);
        return await page.evaluate(async (options, n) => {
            const { Job } = await import('/browser.mjs');
            const bytes = await (await fetch('/input.pdf')).arrayBuffer();
            const job = new Job(options);
            const times = [];
            for (let k = 0; k < n; ++k) {
                const t0 = performance.now();
                await job.run(bytes);
                times.push(performance.now() - t0);
            }
            job.close();
            return times;
        }, OPTIONS, rounds);
    } finally {
        await chromium.close();
        server.close();
    }
}

(async () => {
    const wasm = fs.readFileSync(path.join(pkg, 'wasm', 'orvik_wasm.wasm'));
    console.log(`orvik_wasm.wasm: ${(wasm.length / 1024).toFixed(0)} KiB, ` +
                `${(zlib.gzipSync(wasm, { level: 9 }).length / 1024).toFixed(0)} KiB with gzip -9`);
    const bytes = fs.readFileSync(input);
    const n = await native(bytes);
    console.log(summary(`native (Node) ${path.basename(input)}`, n));
    if (!CHROMIUM) {
        console.log('chromium is not installed: the browser left out');
        return;
    }
    const b = await browser();
    console.log(summary(`WebAssembly (Chromium) ${path.basename(input)}`, b));
    const median = (t) => [...t].sort((x, y) => x - y)[Math.floor((t.length - 1) / 2)];
    console.log(`WebAssembly / native: ${(median(b) / median(n)).toFixed(2)}x (medians), ` +
                `${(b[0] / n[0]).toFixed(2)}x (first runs)`);
})().catch((e) => {
    console.error(e);
    process.exit(1);
});
