// browser.mjs: the browser entry of the orvik package. The library, built to WebAssembly, runs
// in a Web Worker: the page never blocks, and the document never leaves the machine.
//   import { stamp } from 'orvik';
//   const pdf = await stamp(file, { text: 'CONFIDENTIAL', anchor: 'center' });   // Uint8Array
// Inputs, pictures (image) and stamp PDFs (pdf) are Blobs (a File is one), ArrayBuffers or
// typed arrays; the options are those of the Node package.
import { OrvikError, chosenStamp } from './wasm_job.mjs';

export { OrvikError };

const OWN = new Set(['output', 'progress', 'signal']);

async function bytesOf(value, what) {
    if (typeof Blob !== 'undefined' && value instanceof Blob) return await value.arrayBuffer();
    if (value instanceof ArrayBuffer) return value.slice(0);
    if (ArrayBuffer.isView(value)) {
        return value.buffer.slice(value.byteOffset, value.byteOffset + value.byteLength);
    }
    throw new TypeError(`${what} must be a Blob, File, ArrayBuffer or Uint8Array`);
}

/** A stamp and its options, run on any number of documents, one at a time, in a worker of its
 * own (started at the first run). */
export class Job {
    constructor(options = {}) {
        if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
        if (options.output !== undefined) {
            throw new TypeError('output: in the browser a run resolves to the stamped bytes');
        }
        chosenStamp(options);
        this.options = { ...options };
        this.progress = options.progress ?? null;
        this.report = {};
        this._worker = null;
        this._running = null;
        this._next = 0;
    }

    get running() {
        return this._running !== null;
    }

    _start() {
        if (!this._worker) {
            this._worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });
        }
        return this._worker;
    }

    // The options as the worker takes them: pictures and stamp PDFs as bytes, no functions.
    async _prepare() {
        const options = {};
        for (const [name, value] of Object.entries(this.options)) {
            if (OWN.has(name) || value === undefined || value === null) continue;
            if ((name === 'image' || name === 'pdf') && value !== false) {
                if (typeof value === 'string') {
                    throw new TypeError(`${name}: there are no paths in the browser; give a Blob or bytes`);
                }
                options[name] = await bytesOf(value, name);
            } else {
                options[name] = value;
            }
        }
        return options;
    }

    /** Stamps input; resolves to the stamped document's bytes. `signal` cancels the run (the
     * worker is stopped; the next run starts another). */
    async run(input, { signal } = {}) {
        if (this._running) throw new Error('the job is running; wait for its run to finish');
        if (this.progress !== null && typeof this.progress !== 'function') {
            throw new TypeError('progress must be a function');
        }
        if (signal?.aborted) throw new OrvikError('cancelled');
        this._running = true; // taken while the inputs are read
        let options;
        let data;
        try {
            [options, data] = await Promise.all([this._prepare(), bytesOf(input, 'input')]);
        } catch (e) {
            this._running = null;
            throw e;
        }
        const id = ++this._next;
        const worker = this._start();
        const progress = this.progress;
        let resolve;
        let reject;
        const running = new Promise((yes, no) => {
            resolve = yes;
            reject = no;
        });
        this._running = running;
        const finish = () => {
            worker.removeEventListener('message', onMessage);
            worker.removeEventListener('error', onError);
            signal?.removeEventListener('abort', stop);
            this._running = null;
        };
        const stop = () => {
            worker.terminate();
            this._worker = null;
            finish();
            reject(new OrvikError('cancelled'));
        };
        const onMessage = (event) => {
            const m = event.data;
            if (m.id !== id) return;
            if (m.type === 'progress') {
                if (progress && progress(m.done, m.total) === false) stop();
                return;
            }
            finish();
            if (m.type === 'done') {
                this.report = m.report;
                resolve(new Uint8Array(m.output));
            } else {
                if (m.dead) this._worker = null;
                reject(m.name === 'TypeError' ? new TypeError(m.message) : new OrvikError(m.message));
            }
        };
        const onError = (event) => {
            this._worker = null;
            finish();
            reject(new OrvikError(event.message || 'the worker failed'));
        };
        worker.addEventListener('message', onMessage);
        worker.addEventListener('error', onError);
        // The signal may have fired while the inputs were read.
        if (signal?.aborted) {
            stop();
        } else {
            signal?.addEventListener('abort', stop, { once: true });
            worker.postMessage({ id, input: data, options, progress: progress !== null }, [data]);
        }
        return running;
    }

    /** Stops the worker. */
    close() {
        if (this._worker) this._worker.terminate();
        this._worker = null;
    }
}

/** Stamps input once; resolves to the stamped bytes. */
export async function stamp(input, options = {}) {
    const job = new Job(options);
    try {
        return await job.run(input, { signal: options.signal });
    } finally {
        job.close();
    }
}
