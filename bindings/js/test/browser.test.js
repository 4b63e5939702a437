'use strict';
// examples/web/ in Debian's headless Chromium through puppeteer-core: a PDF chosen on the page
// is stamped by the WebAssembly build in a Web Worker, and the download is the native
// library's bytes. ORVIK_SCREENSHOT=FILE keeps a picture of the page after the stamp.
const test = require('node:test');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const orvik = require('..');
const { assert, SOURCE, SAMPLE, tempDir, run, checkPdf, count, sameOutput } = require('./helpers');

const root = path.join(__dirname, '..');
const CHROMIUM = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));
let puppeteer = null;
try {
    puppeteer = require('puppeteer-core');
} catch {
    // skipped below
}
const skip = (!fs.existsSync(path.join(root, 'wasm', 'orvik_wasm.wasm')) && 'no WebAssembly build in the package') ||
    (!CHROMIUM && 'chromium is not installed (scripts/deps.sh)') ||
    (!puppeteer && 'puppeteer-core is not installed (npm ci)');

// The browser reaches nothing but this machine: every other host is unknown to it and any
// request that is not for the loopback goes to a closed local port.
const LOOPBACK_ONLY = ['--proxy-server=http://127.0.0.1:9', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'];

const TYPES = { '.html': 'text/html', '.mjs': 'text/javascript', '.js': 'text/javascript',
                '.wasm': 'application/wasm' };

// The page and the package's browser files, laid out as in the repository, served on loopback.
function serve(t) {
    const site = tempDir(t);
    fs.cpSync(path.join(SOURCE, 'examples', 'web'), path.join(site, 'examples', 'web'), { recursive: true });
    for (const f of ['browser.mjs', 'worker.mjs', 'wasm_job.mjs', 'wasm']) {
        fs.cpSync(path.join(root, f), path.join(site, 'bindings', 'js', f), { recursive: true });
    }
    const server = http.createServer((req, res) => {
        let file = path.join(site, decodeURIComponent(new URL(req.url, 'http://x').pathname));
        if (file.endsWith(path.sep)) file = path.join(file, 'index.html');
        if (!file.startsWith(site) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            res.writeHead(404).end();
            return;
        }
        res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
        fs.createReadStream(file).pipe(res);
    });
    return new Promise((resolve) => {
        server.listen(0, '127.0.0.1', () => {
            t.after(() => server.close());
            resolve(`http://127.0.0.1:${server.address().port}/examples/web/`);
        });
    });
}

// The stamped bytes behind the page's download link.
async function download(page) {
    await page.waitForSelector('#download:not([hidden]), #status.error', { timeout: 60000 });
    const error = await page.$eval('#status', (e) => (e.className === 'error' ? e.textContent : ''));
    assert.equal(error, '');
    const base64 = await page.$eval('#download', async (a) => {
        const bytes = new Uint8Array(await (await fetch(a.href)).arrayBuffer());
        let text = '';
        for (let k = 0; k < bytes.length; k += 0x8000) text += String.fromCharCode(...bytes.subarray(k, k + 0x8000));
        return btoa(text);
    });
    return Buffer.from(base64, 'base64');
}

test('the web page stamps a dropped PDF in a worker, with no upload', { skip, timeout: 180000 }, async (t) => {
    const dir = tempDir(t);
    const url = await serve(t);
    const corpus = process.env.ORVIK_CORPUS && path.join(process.env.ORVIK_CORPUS, 'pdf', 'contents-array-001.pdf');
    const input = corpus && fs.existsSync(corpus) ? corpus : SAMPLE;
    const browser = await puppeteer.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', ...LOOPBACK_ONLY],
        userDataDir: path.join(dir, 'profile'),
    });
    t.after(() => browser.close());
    const page = await browser.newPage();
    await page.setViewport({ width: 800, height: 700 });
    const requests = [];
    page.on('request', (r) => requests.push(r.method() + ' ' + r.url()));
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.goto(url, { waitUntil: 'load' });

    // Text: the page's own options, against the same stamp by the native library.
    await (await page.$('#pdf')).uploadFile(input);
    await page.$eval('#text', (e) => { e.value = 'Stamped in the browser'; });
    await page.$eval('#rotate', (e) => { e.value = '0'; }); // level text, which pdftotext reads whole
    await page.click('#stamp');
    const pdf = await download(page);
    const native = await orvik.stamp(input, { text: 'Stamped in the browser', anchor: 'center', size: 48,
                                              color: '#c00000', opacity: 0.4, rotate: 0 });
    assert.ok(sameOutput(pdf, native), 'the download is the native library\'s output');
    const pages = Number(run('qpdf', ['--show-npages', input]).trim());
    assert.equal(count(checkPdf(pdf).replace(/\s+/g, ' '), 'Stamped in the browser'), pages);
    if (process.env.ORVIK_SCREENSHOT) await page.screenshot({ path: process.env.ORVIK_SCREENSHOT, fullPage: true });

    // A picture.
    run('pdftoppm', ['-png', '-r', '10', '-f', '1', '-l', '1', '-singlefile', SAMPLE, path.join(dir, 'pic')]);
    await page.click('input[name=kind][value=image]');
    await (await page.$('#picture')).uploadFile(path.join(dir, 'pic.png'));
    await page.click('#stamp');
    const withPicture = path.join(dir, 'picture.pdf');
    fs.writeFileSync(withPicture, await download(page));
    checkPdf(withPicture);
    const images = run('pdfimages', ['-list', withPicture]).split('\n').filter((l) => /^\s+\d/.test(l));
    assert.ok(images.length >= pages);

    // A file that is no PDF: the library's message on the page.
    await page.click('input[name=kind][value=text]');
    await (await page.$('#pdf')).uploadFile(path.join(dir, 'pic.png'));
    await page.click('#stamp');
    await page.waitForSelector('#status.error', { timeout: 60000 });
    assert.match(await page.$eval('#status', (e) => e.textContent), /<memory>/);

    // The browser entry itself: a run cancelled while it starts, then one that completes in the
    // worker started after it, with its progress.
    const outcome = await page.evaluate(async (base64) => {
        const { Job } = await import('../../bindings/js/browser.mjs');
        const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        const job = new Job({ text: 'After a cancel' });
        const ac = new AbortController();
        const first = job.run(bytes, { signal: ac.signal });
        const second = await job.run(bytes).then(() => 'stamped', (e) => e.message);
        ac.abort();
        const cancelled = await first.then(() => 'stamped', (e) => `${e.name}: ${e.message}`);
        const seen = [];
        job.progress = (done, total) => { seen.push([done, total]); };
        const out = await job.run(new Blob([bytes]));
        job.close();
        return { second, cancelled, seen, pages: job.report.pages_stamped, size: out.length };
    }, fs.readFileSync(SAMPLE).toString('base64'));
    assert.equal(outcome.second, 'the job is running; wait for its run to finish');
    assert.equal(outcome.cancelled, 'OrvikError: cancelled');
    assert.deepEqual(outcome.seen, [[1, 3], [2, 3], [3, 3]]);
    assert.equal(outcome.pages, 3);
    assert.ok(outcome.size > 0);

    assert.deepEqual(problems, []);
    // Nothing but the page's own files was asked for, and nothing was sent.
    for (const r of requests) assert.match(r, /^GET (http:\/\/127\.0\.0\.1:\d+\/|blob:)/, r);
});
