'use strict';
// The WebAssembly build (wasm/, as the browser entry's worker uses it) run in node: the same
// bytes and the same messages as the native library, on the sample and on real-world files.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const orvik = require('..');
const { assert, SAMPLE, tempDir, run, put, checkPdf, makePdf, count, sameOutput } = require('./helpers');

const root = path.join(__dirname, '..');
const wasmFile = path.join(root, 'wasm', 'orvik_wasm.wasm');
const skip = !fs.existsSync(wasmFile) && 'no WebAssembly build in the package (emscripten is not installed)';

let library = null;
let wasmError = null;
async function wasm() {
    if (!library) {
        // The module draws its random bytes from the Web Crypto of a browser, global in node
        // only from version 19 on.
        if (globalThis.crypto === undefined) globalThis.crypto = require('node:crypto').webcrypto;
        const { default: createOrvik } = await import(pathToFileURL(path.join(root, 'wasm', 'orvik_wasm.mjs')));
        const core = await import(pathToFileURL(path.join(root, 'wasm_job.mjs')));
        wasmError = core.OrvikError;
        library = await core.WasmOrvik.load(createOrvik, { wasmBinary: fs.readFileSync(wasmFile) });
    }
    return library;
}

// The native run's bytes or message, next to the WebAssembly run's.
async function both(input, options) {
    let native;
    try {
        native = { output: Buffer.from(await orvik.stamp(input, options)) };
    } catch (e) {
        if (!(e instanceof orvik.OrvikError)) throw e;
        native = { message: e.message };
    }
    const lib = await wasm();
    const wasmOptions = { ...options };
    for (const k of ['image', 'pdf']) {
        if (typeof wasmOptions[k] === 'string') wasmOptions[k] = fs.readFileSync(wasmOptions[k]);
    }
    let ours;
    try {
        const { output, report } = lib.stamp(input, wasmOptions);
        ours = { output: Buffer.from(output), report };
    } catch (e) {
        if (!(e instanceof wasmError)) throw e;
        ours = { message: e.message };
    }
    return { native, ours };
}

test('the WebAssembly build writes the native library\'s bytes', { skip }, async (t) => {
    const dir = tempDir(t);
    run('pdftoppm', ['-png', '-r', '10', '-f', '1', '-l', '1', '-singlefile', SAMPLE, path.join(dir, 'pic')]);
    const stampPdf = put(dir, 'stamp.pdf', await orvik.stamp(SAMPLE, { text: 'Letterhead' }));
    const sample = fs.readFileSync(SAMPLE);
    const cases = [
        { text: 'Page {page} of {pages}', placeholders: true, anchor: 'top-right', margin: 20, color: '#0000ff' },
        { text: 'Tilted', size: 60, opacity: 0.3, rotate: 45, anchor: 'center', font: 'Times-Bold' },
        { datetime: 'DD.MM.YYYY HH:mm', time: '2027-02-01T09:30:00Z', pages: [2] },
        { image: path.join(dir, 'pic.png'), scale: 0.5, anchor: 'bottom-left' },
        { pdf: stampPdf, scale: 0.5, under: true },
        { text: 'Shared', shared: true },
        { text: 'Appended', incremental: true },
    ];
    for (const options of cases) {
        const { native, ours } = await both(sample, options);
        assert.ok(native.output, `${JSON.stringify(options)}: ${native.message}`);
        assert.ok(sameOutput(ours.output, native.output), JSON.stringify(options));
        checkPdf(ours.output);
    }
    const many = makePdf(500);
    const { native, ours } = await both(many, { text: 'Five hundred' });
    assert.ok(sameOutput(ours.output, native.output));
    assert.equal(count(checkPdf(ours.output), 'Five hundred'), 500);
});

test('the WebAssembly build fails with the native library\'s messages', { skip }, async () => {
    const cases = [
        [fs.readFileSync(SAMPLE), { text: 'x', nope: 1 }],
        [fs.readFileSync(SAMPLE), { text: 'x', pages: [7] }],
        [fs.readFileSync(SAMPLE), { image: Buffer.from('not a picture') }],
        [Buffer.from('%PDF-1.4\nnothing\n'), { text: 'x' }],
        [Buffer.alloc(0), { text: 'x' }],
    ];
    for (const [input, options] of cases) {
        const { native, ours } = await both(input, options);
        assert.ok(native.message, JSON.stringify(options));
        assert.equal(ours.message, native.message, JSON.stringify(options));
    }
    const lib = await wasm();
    assert.throws(() => lib.stamp(fs.readFileSync(SAMPLE), { text: 'x' }, () => false),
                  (e) => e instanceof wasmError && e.message === 'cancelled');
    const seen = [];
    lib.stamp(fs.readFileSync(SAMPLE), { text: 'x' }, (done, total) => { seen.push([done, total]); });
    assert.deepEqual(seen, [[1, 3], [2, 3], [3, 3]]);
});

test('real-world files: the native library\'s bytes or message',
     { skip: skip || (!process.env.ORVIK_CORPUS && 'ORVIK_CORPUS is not set') }, async () => {
    const pdfs = path.join(process.env.ORVIK_CORPUS, 'pdf');
    const names = fs.readdirSync(pdfs).filter((n) => n.endsWith('.pdf')).sort();
    const options = { text: 'Corpus {page}', placeholders: true, anchor: 'center', time: '2027-01-01T00:00:00Z' };
    let same = 0;
    for (const name of names) {
        const { native, ours } = await both(fs.readFileSync(path.join(pdfs, name)), options);
        if (native.message !== undefined) {
            assert.equal(ours.message, native.message, name);
        } else if (ours.message !== undefined && / is PDF\/A-\w+, which requires embedded fonts /
            .test(ours.message)) {
            // A PDF/A file takes its standard face from the system's URW fonts, which a
            // browser does not have: the level is kept by refusing the stamp.
            assert.equal(ours.output, undefined, name);
        } else if (ours.report && ours.report.encryption_kept) {
            assert.equal(checkPdf(ours.output), checkPdf(native.output), name); // new random vectors
        } else {
            assert.ok(sameOutput(ours.output, native.output), `${name}: ${ours.message}`);
            same += 1;
        }
    }
    assert.ok(same > names.length / 2, `${same} of ${names.length} files stamped alike`);
});
