'use strict';
// stamp(): every kind of input and output, the options by name, the four kinds of stamp and
// the errors, each output checked with qpdf and pdftotext.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const orvik = require('..');
const { assert, SAMPLE, CLI, tempDir, run, put, checkPdf, count, sameOutput } = require('./helpers');

const { stamp, OrvikError } = orvik;

test('the library is the one inside the package unless ORVIK_LIBRARY names another', () => {
    const expected = process.env.ORVIK_LIBRARY || path.join(__dirname, '..', 'lib', 'liborvik.so.1');
    assert.equal(fs.realpathSync(orvik.library()), fs.realpathSync(expected));
});

test('inputs as paths, URLs and bytes; outputs as files or bytes', async (t) => {
    const dir = tempDir(t);
    const bytes = fs.readFileSync(SAMPLE);
    const copy = new Uint8Array(bytes); // a plain Uint8Array, not a Buffer
    const cases = [
        ['path to bytes', SAMPLE, false],
        ['path to file', SAMPLE, true],
        ['file URL to file', pathToFileURL(SAMPLE), true],
        ['Buffer to bytes', bytes, false],
        ['Buffer to file', bytes, true],
        ['Uint8Array to bytes', copy, false],
        ['ArrayBuffer to file', copy.buffer, true],
        ['part of a larger buffer to bytes', Buffer.concat([Buffer.from('junk'), bytes]).subarray(4), false],
    ];
    for (const [name, input, toFile] of cases) {
        const text = `Stamp ${name}`;
        const output = toFile ? path.join(dir, `${name.replace(/ /g, '-')}.pdf`) : undefined;
        const result = await stamp(input, { text, output });
        let pdf;
        if (toFile) {
            assert.equal(result, undefined, name);
            pdf = fs.readFileSync(output);
        } else {
            assert.ok(result instanceof Uint8Array, name);
            pdf = result;
        }
        assert.equal(count(checkPdf(pdf), text), 3, name);
    }
    assert.deepEqual(fs.readFileSync(SAMPLE), bytes, 'the input is unchanged');
});

test('a file stamped in place is replaced whole', async (t) => {
    const file = put(tempDir(t), 'in-place.pdf', fs.readFileSync(SAMPLE));
    await stamp(file, { text: 'In place', output: file });
    await stamp(fs.readFileSync(file), { text: 'Twice', output: file });
    const text = checkPdf(file);
    assert.equal(count(text, 'In place'), 3);
    assert.equal(count(text, 'Twice'), 3);
    assert.deepEqual(fs.readdirSync(path.dirname(file)), ['in-place.pdf'], 'no temporary file left');
});

test('options by camelCase, command-line and underscore names give the command line\'s bytes',
     { skip: !CLI && 'ORVIK_STAMP (orvik-stamp) is not set' }, async (t) => {
    const dir = tempDir(t);
    const cases = [
        [['--anchor', 'top-right', '--margin', '5%', '--size', '30', '--color', '255,0,0',
          '--opacity', '0.5', '--rotate', '15', '--strict-text'],
         { anchor: 'top-right', margin: '5%', size: 30, color: [255, 0, 0], opacity: 0.5, rotate: 15, strictText: true }],
        [['--at', '72,100', '--pages', '1,3', '--align', 'center', '--font', 'Times-Bold', '--under'],
         { at: [72, 100], pages: [1, 3], align: 'center', font: 'Times-Bold', under: true }],
        [['--placeholders', '--shared', '--artifact', '--blend', 'multiply', '--upright'],
         { 'placeholders': true, 'shared': '1', 'artifact': 'yes', 'blend': 'multiply', 'upright': true }],
        [['--incremental', '--color', '#00ff00', '--size', '12'],
         { incremental: true, strict_text: false, color: '#00ff00', size: 12 }],
    ];
    for (const [args, options] of cases) {
        const text = 'Page {page}\nof {pages}';
        const cliOut = path.join(dir, 'cli.pdf');
        run(CLI, ['text', SAMPLE, cliOut, text, ...args]);
        const ours = await stamp(SAMPLE, { text, ...options });
        assert.ok(sameOutput(ours, fs.readFileSync(cliOut)), args.join(' '));
    }
});

test('the date and time, at a pinned moment and in a layout', async () => {
    const cases = [
        [{ datetime: 'DD.MM.YYYY HH:mm', time: '2027-02-01T09:30:00' }, '01.02.2027 09:30'],
        [{ datetime: true, format: '%Y/%m/%d', time: '2027-03-04' }, '2027/03/04'],
        [{ datetime: true, time: new Date(Date.UTC(2027, 0, 2, 3, 4, 5)), format: '%Y-%m-%d' }, null],
    ];
    for (const [options, shown] of cases) {
        const text = checkPdf(await stamp(SAMPLE, options));
        if (shown) {
            assert.equal(count(text, shown), 3, shown);
        } else {
            // A Date is a moment: the library shows it in the local time zone.
            const d = options.time;
            const local = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
            assert.equal(count(text, local), 3, local);
        }
    }
});

test('a picture by path or by bytes, and a page of another PDF', async (t) => {
    const dir = tempDir(t);
    // Pictures made by a real encoder: poppler renders the sample's first page.
    run('pdftoppm', ['-png', '-r', '10', '-f', '1', '-l', '1', '-singlefile', SAMPLE, path.join(dir, 'pic')]);
    run('pdftoppm', ['-jpeg', '-r', '10', '-f', '1', '-l', '1', '-singlefile', SAMPLE, path.join(dir, 'pic')]);
    const png = path.join(dir, 'pic.png');
    const jpeg = path.join(dir, 'pic.jpg');
    const images = (pdf) => run('pdfimages', ['-list', put(dir, 'images.pdf', pdf)]).split('\n')
        .filter((l) => /^\s+\d/.test(l)).length;
    for (const image of [png, jpeg, fs.readFileSync(png), new Uint8Array(fs.readFileSync(jpeg))]) {
        const out = await stamp(SAMPLE, { image, scale: 0.5, anchor: 'top-left' });
        checkPdf(out);
        assert.ok(images(out) >= 3, 'a picture on every page');
    }
    const stampPdf = put(dir, 'stamp.pdf', await stamp(SAMPLE, { text: 'From the stamp PDF', pages: [2] }));
    const out = await stamp(SAMPLE, { pdf: stampPdf, stampPage: 2, scale: 0.5 });
    assert.equal(count(checkPdf(out), 'From the stamp PDF'), 3);
});

test('an encrypted input keeps its encryption and no message shows the password', async (t) => {
    const dir = tempDir(t);
    const enc = path.join(dir, 'enc.pdf');
    run('qpdf', ['--encrypt', 'user-pw', 'owner-pw', '256', '--', SAMPLE, enc]);
    const job = new orvik.Job({ text: 'Sealed', password: 'user-pw' });
    t.after(() => job.close());
    const out = await job.run(enc);
    assert.equal(job.report.encryption_kept, true);
    assert.equal(count(checkPdf(out, { password: 'user-pw' }), 'Sealed'), 3);
    await assert.rejects(stamp(enc, { text: 'x', password: 'not-the-secret' }), (e) => {
        assert.ok(e instanceof OrvikError);
        assert.doesNotMatch(e.message, /not-the-secret/);
        return true;
    });
});

test('failures reject with the library\'s message or throw TypeError', async (t) => {
    const dir = tempDir(t);
    const garbage = Buffer.from('%PDF-1.7\nno objects at all\n');
    const garbageFile = put(dir, 'garbage.pdf', garbage);
    const orvikErrors = [
        [SAMPLE, { text: 'x', nope: 1 }, 'unknown option --nope'],
        [SAMPLE, { text: 'x', anchor: 'middle' }, /^bad value for --anchor: middle /],
        [SAMPLE, { text: 'x', format: '%Y' }, '--format applies to datetime only'],
        [SAMPLE, { text: 'x', pages: [9] }, 'page 9 is out of range (document has 3 pages)'],
        [SAMPLE, {}, /datetime/],
        [path.join(dir, 'missing.pdf'), { text: 'x' }, `cannot open ${path.join(dir, 'missing.pdf')}: No such file or directory`],
        [dir, { text: 'x' }, `cannot open ${dir}: Is a directory`],
        [put(dir, 'empty.pdf', ''), { text: 'x' }, /^empty file: /],
        [garbage, { text: 'x' }, /<memory>/],
        [Buffer.alloc(0), { text: 'x' }, 'empty file: <memory>'],
        // Read by the binding, the file is named as a file run names it.
        [garbageFile, { text: 'x' }, new RegExp(garbageFile.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))],
        [garbage, { text: 'x', output: path.join(dir, 'not-written.pdf') }, /<memory>/],
        [SAMPLE, { text: 'x', output: path.join(dir, 'no-such-dir', 'out.pdf') }, /^cannot open output file /],
        [SAMPLE, { image: path.join(dir, 'missing.png') }, /missing\.png/],
        [SAMPLE, { image: Buffer.from('not a picture') }, /<memory>/],
    ];
    for (const [input, options, message] of orvikErrors) {
        await assert.rejects(stamp(input, options), (e) => {
            assert.ok(e instanceof OrvikError, `${e}`);
            assert.ok(e instanceof Error);
            assert.equal(e.name, 'OrvikError');
            if (typeof message === 'string') assert.equal(e.message, message);
            else assert.match(e.message, message);
            return true;
        }, JSON.stringify(options));
    }
    assert.ok(!fs.existsSync(path.join(dir, 'not-written.pdf')));
    const typeErrors = [
        [SAMPLE, { text: 'x', image: SAMPLE }, /choose one of text, datetime, image and pdf/],
        [SAMPLE, { text: 42 }, /text must be a string/],
        [SAMPLE, { text: 'a\0b' }, /NUL/],
        [SAMPLE, { pdf: fs.readFileSync(SAMPLE) }, /pdf must be the path/],
        [SAMPLE, { text: 'x', at: { x: 1 } }, /at must be/],
        [42, { text: 'x' }, /input must be/],
        [SAMPLE, 'text', /options must be an object/],
        [SAMPLE, { text: 'x', progress: 'often' }, /progress must be a function/],
    ];
    for (const [input, options, message] of typeErrors) {
        await assert.rejects(stamp(input, options), (e) => e instanceof TypeError && message.test(e.message),
                             JSON.stringify(options));
    }
});

test('option names and usage come from the library', () => {
    assert.equal(orvik.optionKind('anchor'), 1);
    assert.equal(orvik.optionKind('strictText'), 0);
    assert.equal(orvik.optionKind('strict-text'), 0);
    assert.equal(orvik.optionKind('nope'), -1);
    assert.match(orvik.optionsUsage(), /--anchor POS/);
});

test('real-world files: the bytes and the messages of the command line',
     { skip: (!CLI && 'ORVIK_STAMP is not set') || (!process.env.ORVIK_CORPUS && 'ORVIK_CORPUS is not set') },
     async (t) => {
    const dir = tempDir(t);
    const pdfs = path.join(process.env.ORVIK_CORPUS, 'pdf');
    const names = fs.readdirSync(pdfs).filter((n) => n.endsWith('.pdf')).sort();
    assert.ok(names.length > 0, `no PDF in ${pdfs}`);
    const args = ['--anchor', 'center', '--opacity', '0.5', '--time', '2027-01-01T00:00:00Z'];
    let stamped = 0;
    for (const name of names) {
        const input = path.join(pdfs, name);
        const cliOut = path.join(dir, 'cli.pdf');
        let cliMessage = null;
        try {
            run(CLI, ['text', input, cliOut, 'Corpus {page}', '--placeholders', ...args]);
        } catch (e) {
            cliMessage = String(e.stderr).trim();
        }
        const options = { text: 'Corpus {page}', placeholders: true, anchor: 'center', opacity: 0.5,
                          time: '2027-01-01T00:00:00Z' };
        // From the file's bytes and from its path: one output, or one message.
        for (const source of [fs.readFileSync(input), input]) {
            const shownAs = typeof source === 'string' ? input : '<memory>';
            const job = new orvik.Job(options);
            try {
                const ours = await job.run(source);
                assert.equal(cliMessage, null, `${name}: the command line failed, the binding did not`);
                if (job.report.encryption_kept) {
                    // Each encryption draws new random vectors: the same pages and text.
                    const file = put(dir, 'ours.pdf', ours);
                    assert.equal(checkPdf(file), checkPdf(cliOut), name);
                } else {
                    assert.ok(sameOutput(ours, fs.readFileSync(cliOut)), `${name}: other bytes`);
                }
                stamped += 1;
            } catch (e) {
                if (!(e instanceof OrvikError)) throw e;
                assert.ok(cliMessage !== null, `${name}: ${e.message}`);
                assert.ok(cliMessage.includes(e.message.split(shownAs).join(input)),
                          `${name}: "${e.message}" against "${cliMessage}"`);
            } finally {
                job.close();
            }
        }
    }
    assert.ok(stamped > names.length, 'most files stamp');
});
