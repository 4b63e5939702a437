'use strict';
// orvik: stamp text, the date and time, a PNG/JPEG picture or a page of another PDF onto the
// pages of a PDF. Every run happens on libuv's thread pool, so the event loop never waits for
// a stamp. The addon lib/orvik.node loads liborvik.so.1, looked up in this order: the path in
// the environment variable ORVIK_LIBRARY, lib/ of this package, the system's dynamic loader.

const path = require('node:path');
const { fileURLToPath } = require('node:url');

/** A stamp failed; `message` is the library's reason ("cannot open in.pdf: No such file or
 * directory", "unknown option --nope", "cancelled"). */
class OrvikError extends Error {
    constructor(message) {
        super(message);
        this.name = 'OrvikError';
    }
}

const LIBRARY_NAME = 'liborvik.so.1';
let native = null;
let libraryPath = null;

function addon() {
    if (native === null) {
        const candidates = [];
        if (process.env.ORVIK_LIBRARY) candidates.push(process.env.ORVIK_LIBRARY);
        candidates.push(path.join(__dirname, 'lib', LIBRARY_NAME));
        candidates.push(LIBRARY_NAME); // the dynamic loader's own search
        let loaded;
        try {
            loaded = require('./lib/orvik.node');
        } catch (e) {
            throw new Error(`cannot load orvik's addon lib/orvik.node on ${process.platform}-${process.arch} ` +
                            `(it is built for the machine that packed it): ${e.message}`);
        }
        libraryPath = loaded.load(candidates, OrvikError);
        native = loaded;
    }
    return native;
}

// The stamp choices and the binding's own settings: none of them is an option of the library.
const STAMPS = ['text', 'datetime', 'image', 'pdf'];
const OWN = new Set([...STAMPS, 'output', 'progress', 'signal']);

// "strictText" -> "strict-text"; "strict_text" and "strict-text" stay as they are (the
// library takes "_" for "-").
function optionName(name) {
    return name.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
}

// The command line's value text of an option value; null sets a flag.
function optionText(name, kind, value) {
    if (value === true) return kind === 0 ? null : '1';
    if (value === false) return '0';
    if (typeof value === 'string') return value;
    if (typeof value === 'number' || typeof value === 'bigint') return String(value);
    if (value instanceof Date) {
        const ms = value.getTime();
        if (!Number.isFinite(ms)) throw new RangeError(`${name} is an invalid Date`);
        return '@' + Math.floor(ms / 1000); // the moment itself, whatever the time zone
    }
    if (Array.isArray(value)) return value.map(String).join(','); // at: [50, 50], pages: [1, 3]
    throw new TypeError(`${name} must be a string, number, boolean, Date or array, not ${typeof value}`);
}

function pathOf(value, what) {
    if (value instanceof URL) return fileURLToPath(value);
    if (typeof value !== 'string') throw new TypeError(`${what} must be a path string or a file URL`);
    return value;
}

function isBytes(value) {
    return ArrayBuffer.isView(value) || value instanceof ArrayBuffer;
}

/** A reusable stamp: options and what to stamp, run on any number of inputs, one run at a
 * time. `new Job({ text: 'Draft', anchor: 'top-right', opacity: 0.5 })`. */
class Job {
    constructor(options = {}) {
        if (options === null || typeof options !== 'object') {
            throw new TypeError('options must be an object');
        }
        this._native = new (addon().NativeJob)();
        this.progress = null;
        const chosen = STAMPS.filter((k) => options[k] !== undefined && options[k] !== null && options[k] !== false);
        if (chosen.length > 1) {
            throw new TypeError(`choose one of text, datetime, image and pdf, not ${chosen.join(' and ')}`);
        }
        for (const [name, value] of Object.entries(options)) {
            if (!OWN.has(name)) this.set(name, value);
        }
        if (options.progress !== undefined) this.progress = options.progress;
        if (chosen.length === 0) return;
        const value = options[chosen[0]];
        switch (chosen[0]) {
            case 'text':
                if (typeof value !== 'string') throw new TypeError('text must be a string');
                this._native.stampText(value);
                break;
            case 'datetime':
                if (typeof value === 'string') this.set('format', value);
                else if (value !== true) throw new TypeError('datetime must be true or a format string');
                this._native.stampDatetime();
                break;
            case 'image':
                this._native.stampImage(isBytes(value) ? value : pathOf(value, 'image'));
                break;
            case 'pdf':
                // The library reads a stamp PDF from a file at each run; bytes are not taken yet.
                if (isBytes(value)) throw new TypeError('pdf must be the path of the stamp PDF');
                this._native.stampPdf(pathOf(value, 'pdf'));
                break;
        }
    }

    /** Sets one option by its command-line name ("anchor", "strictText", "strict-text"). A flag
     * takes true or false; `at` and `color` take arrays; undefined and null leave it as it is. */
    set(name, value = true) {
        if (typeof name !== 'string') throw new TypeError('option names are strings');
        if (value === undefined || value === null) return this;
        const option = optionName(name);
        this._native.set(option, optionText(name, addon().optionKind(option), value));
        return this;
    }

    /** Checks that the options apply to what the job stamps, or would stamp for `command`
     * ("text", "datetime", "image" or "pdf"); throws OrvikError otherwise. */
    check(command) {
        this._native.check(command === undefined ? null : command);
        return this;
    }

    /** Stamps `input` (a path, a file URL, or the file's bytes) into the file `output`, or,
     * without `output`, resolves to the stamped document's bytes. A file written is replaced
     * only once complete and may name the input. `signal` (an AbortSignal) cancels the run. */
    async run(input, output, { signal } = {}) {
        const source = isBytes(input) ? input : pathOf(input, 'input');
        const target = output === undefined || output === null ? null : pathOf(output, 'output');
        if (this.progress !== null && typeof this.progress !== 'function') {
            throw new TypeError('progress must be a function');
        }
        if (signal?.aborted) throw new OrvikError('cancelled');
        const running = this._native.run(source, target, this.progress);
        const abort = () => this._native.cancel();
        signal?.addEventListener('abort', abort, { once: true });
        try {
            return await running;
        } finally {
            signal?.removeEventListener('abort', abort);
        }
    }

    /** Asks the run in progress to stop after its current page; it then rejects with
     * OrvikError "cancelled". */
    cancel() {
        this._native.cancel();
    }

    /** Whether a run is in progress. */
    get running() {
        return this._native.running;
    }

    /** The report of the last run: ok, error, pages_stamped, output ("rewrite" or
     * "incremental"), signatures_broken, encryption_kept and repairs; {} before the first, and
     * after a run whose input could not be read. */
    get report() {
        return JSON.parse(this._native.report());
    }

    /** Releases the job now (once its run is over, if one is in progress). */
    close() {
        this._native.close();
    }
}
// `using job = new Job(...)` where the runtime has explicit resource management.
if (typeof Symbol.dispose === 'symbol') {
    Job.prototype[Symbol.dispose] = function dispose() {
        this.close();
    };
}

/** Stamps `input` once: `await stamp('in.pdf', { text: 'Draft', anchor: 'top-right',
 * output: 'out.pdf' })`. Without `output` it resolves to the stamped bytes. */
async function stamp(input, options = {}) {
    if (options === null || typeof options !== 'object') {
        throw new TypeError('options must be an object');
    }
    const job = new Job(options);
    try {
        return await job.run(input, options.output, { signal: options.signal });
    } finally {
        job.close();
    }
}

/** Whether an option takes a value (1), is a flag (0) or does not exist (-1). */
function optionKind(name) {
    return addon().optionKind(optionName(name));
}

/** The usage lines of every option, as orvik-stamp --help shows them. */
function optionsUsage() {
    return addon().optionsUsage();
}

/** The path of the liborvik.so.1 in use (loading it if needed). */
function library() {
    addon();
    return libraryPath;
}

module.exports = { stamp, Job, OrvikError, optionKind, optionsUsage, library };
