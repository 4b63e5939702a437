// Compiled by tsc in strict mode (types.test.js), never run: the calls a user writes type-check
// against index.d.ts, and the wrong ones do not.
import { Job, OrvikError, Report, stamp, optionKind } from '..';

async function uses(): Promise<void> {
    const bytes: Uint8Array = await stamp('in.pdf', { text: 'Draft', anchor: 'top-right', at: [10, 20] });
    const none: void = await stamp(bytes, { datetime: 'DD.MM.YYYY', time: new Date(), output: 'out.pdf' });
    void none;
    await stamp(new ArrayBuffer(8), { image: bytes, scale: 0.5, 'strict-text': true, strictText: true });
    await stamp(new URL('file:///in.pdf'), { pdf: 'letterhead.pdf', stampPage: 2, fit: true });
    const job = new Job({ text: 'Page {page}', placeholders: true, progress: (done, total) => done < total });
    job.set('opacity', 0.5).set('incremental').check('text');
    job.progress = null;
    const out: Uint8Array = await job.run('in.pdf');
    const written: void = await job.run(out, 'out.pdf', { signal: AbortSignal.timeout(1000) });
    void written;
    const report = job.report as Report;
    const pages: number = report.pages_stamped;
    const kind: -1 | 0 | 1 = optionKind('anchor');
    void pages, kind;
    job.close();
    try {
        await stamp('in.pdf', { text: 'x' });
    } catch (e) {
        if (e instanceof OrvikError) console.log(e.message);
    }
    // @ts-expect-error an anchor that does not exist
    await stamp('in.pdf', { text: 'x', anchor: 'middle' });
    // @ts-expect-error text is a string
    await stamp('in.pdf', { text: 42 });
    // @ts-expect-error the bytes of a run without output are not void
    const wrong: void = await job.run('in.pdf');
    void wrong;
}
void uses;

import * as web from '../browser';

async function usesInTheBrowser(file: Blob): Promise<void> {
    const out: Uint8Array = await web.stamp(file, { text: 'Draft', anchor: 'center', opacity: 0.4 });
    await web.stamp(out, { image: file, scale: 0.5, signal: AbortSignal.timeout(1000) });
    const job = new web.Job({ pdf: out.buffer as ArrayBuffer, progress: (done, total) => done < total });
    await job.run(file);
    job.close();
    // @ts-expect-error no paths in the browser
    await web.stamp('in.pdf', { text: 'x' });
}
void usesInTheBrowser;
