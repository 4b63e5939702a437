'use strict';
// Job: reuse, the report, progress, cancelling, one run at a time, closing, and runs that
// leave the event loop free.
const test = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { Job, OrvikError, stamp } = require('..');
const { assert, SAMPLE, tempDir, put, checkPdf, pageCount, makePdf, count } = require('./helpers');

// A document long enough that a run outlasts many turns of the event loop.
const BIG_PAGES = 20000;
let big = null;
function bigPdf() {
    big = big || makePdf(BIG_PAGES);
    return big;
}

const isCancelled = (e) => e instanceof OrvikError && e.message === 'cancelled';

test('a job runs on many inputs, its options changing between runs', async (t) => {
    const dir = tempDir(t);
    const job = new Job({ text: 'Page {page} of {pages}', placeholders: true, anchor: 'bottom' });
    t.after(() => job.close());
    assert.deepEqual(job.report, {});
    const small = put(dir, 'five.pdf', makePdf(5));
    await job.run(small, path.join(dir, 'five-out.pdf'));
    assert.equal(job.report.pages_stamped, 5);
    assert.equal(count(checkPdf(path.join(dir, 'five-out.pdf')), 'of 5'), 5);
    job.set('pages', '2-3');
    const out = await job.run(SAMPLE);
    assert.equal(count(checkPdf(out), 'of 3'), 2);
    assert.deepEqual(job.report, {
        ok: true, error: '', pages_stamped: 2, pages: 3, output: 'rewrite', signatures_broken: false,
        certification_broken: false, encryption_kept: false, permissions_altered: false,
        dry_run: false, pages_total: 3, signed: false, encrypted: false, pdfa: null, notes: [],
        repairs: { xref_rebuilt: false, lengths_fixed: 0, page_counts_fixed: 0,
                   pages_found_by_type: false, balancing_added: 0 },
    });
    await assert.rejects(job.run(Buffer.from('not a pdf')), OrvikError);
    assert.equal(job.report.ok, false);
    assert.match(job.report.error, /<memory>/);
    await assert.rejects(job.run(path.join(dir, 'missing.pdf')), /^OrvikError: cannot open /);
    assert.deepEqual(job.report, {}, 'the library never saw the document');
    assert.throws(() => job.set('size', 'big'), (e) => e instanceof OrvikError &&
                  e.message === 'bad value for --size: big (1 to 10000)');
    assert.throws(() => job.check('image'), /applies to text|applies to/);
    job.check();
});

test('progress counts up to the pages stamped, the last count before the run settles', async () => {
    const job = new Job({ text: 'x' });
    const seen = [];
    job.progress = (done, total) => { seen.push([done, total]); };
    const out = await job.run(bigPdf());
    job.close();
    assert.ok(out.length > 0);
    assert.ok(seen.length >= 1);
    assert.deepEqual(seen[seen.length - 1], [BIG_PAGES, BIG_PAGES]);
    for (let k = 1; k < seen.length; ++k) assert.ok(seen[k][0] > seen[k - 1][0], 'counts only rise');
    assert.equal(job.report.pages_stamped, BIG_PAGES);
});

test('a run is cancelled by cancel(), an AbortSignal, progress returning false or throwing', async (t) => {
    const dir = tempDir(t);
    const output = path.join(dir, 'never.pdf');
    const job = new Job({ text: 'x' });
    t.after(() => job.close());

    // Asked before the first page is done: deterministic, whatever the machine's speed.
    let running = job.run(bigPdf(), output);
    job.cancel();
    await assert.rejects(running, isCancelled);
    const ac = new AbortController();
    running = job.run(bigPdf(), output, { signal: ac.signal });
    ac.abort();
    await assert.rejects(running, isCancelled);
    await assert.rejects(job.run(bigPdf(), output, { signal: AbortSignal.abort() }), isCancelled);
    await assert.rejects(stamp(bigPdf(), { text: 'x', output, signal: AbortSignal.abort() }), isCancelled);

    // From the callback: the run stops at a page after the callback's answer arrives.
    job.progress = () => false;
    await assert.rejects(job.run(bigPdf(), output), isCancelled);
    const oops = new Error('stop here');
    job.progress = () => { throw oops; };
    await assert.rejects(job.run(bigPdf(), output), (e) => e === oops);
    assert.equal(job.report.ok, false);
    assert.equal(job.report.error, 'cancelled');
    assert.ok(!fs.existsSync(output), 'a cancelled run writes nothing');
    assert.deepEqual(fs.readdirSync(dir), [], 'and leaves no temporary file');

    // The job works again afterwards.
    job.progress = null;
    assert.ok((await job.run(SAMPLE)).length > 0);
    assert.equal(job.report.pages_stamped, 3);
});

test('a job runs one run at a time; close waits for the run in progress', async () => {
    const job = new Job({ text: 'x' });
    const first = job.run(bigPdf());
    assert.equal(job.running, true);
    await assert.rejects(job.run(SAMPLE), /the job is running/);
    assert.throws(() => job.set('size', 12), /the job is running/);
    job.close();
    const out = await first;
    assert.equal(job.running, false);
    assert.ok(out.length > bigPdf().length / 2);
    assert.equal(job.report.pages_stamped, BIG_PAGES, 'the report outlives the job');
    assert.throws(() => job.set('size', 12), /the job is closed/);
    await assert.rejects(job.run(SAMPLE), /the job is closed/);
    job.close(); // twice is harmless
});

test('the event loop runs while a job stamps', async () => {
    let ticks = 0;
    const timer = setInterval(() => { ticks += 1; }, 1);
    try {
        await stamp(bigPdf(), { text: 'x' });
    } finally {
        clearInterval(timer);
    }
    assert.ok(ticks > 0, 'no timer fired during the run');
});

test('jobs run side by side on the thread pool', async (t) => {
    const dir = tempDir(t);
    const runs = [];
    for (let k = 0; k < 8; ++k) {
        const input = put(dir, `in-${k}.pdf`, makePdf(k + 1));
        runs.push(stamp(input, { text: `Run ${k}`, output: path.join(dir, `out-${k}.pdf`) }));
    }
    await Promise.all(runs);
    for (let k = 0; k < 8; ++k) {
        const file = path.join(dir, `out-${k}.pdf`);
        assert.equal(pageCount(file), k + 1);
        assert.equal(count(checkPdf(file), `Run ${k}`), k + 1);
    }
});

test('input bytes are copied at the call', async () => {
    const input = Buffer.from(fs.readFileSync(SAMPLE));
    const running = stamp(input, { text: 'Copied' });
    input.fill(0); // the run must not see this
    assert.equal(count(checkPdf(await running), 'Copied'), 3);
});
