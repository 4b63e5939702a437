// wasm_job.mjs: one stamp with the WebAssembly build of the library, wherever that module runs
// (a Web Worker, or node for the tests). The job interface of orvik.h, called directly: the
// input, a picture and a stamp PDF go into the module's memory (a stamp PDF as a file of its
// memory file system, which is where the library reads it from), the output comes back copied.

// The stamp choices and the binding's own settings: none of them is an option of the library.
const STAMPS = ['text', 'datetime', 'image', 'pdf'];
const OWN = new Set([...STAMPS, 'output', 'progress', 'signal']);

/** A stamp failed; the message is the library's. */
export class OrvikError extends Error {
    constructor(message) {
        super(message);
        this.name = 'OrvikError';
    }
}

// "strictText" -> "strict-text"; "strict_text" and "strict-text" stay as they are.
export function optionName(name) {
    return name.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
}

// The command line's value text of an option value; null sets a flag.
export function optionText(name, kind, value) {
    if (value === true) return kind === 0 ? null : '1';
    if (value === false) return '0';
    if (typeof value === 'string') return value;
    if (typeof value === 'number' || typeof value === 'bigint') return String(value);
    if (value instanceof Date) {
        const ms = value.getTime();
        if (!Number.isFinite(ms)) throw new RangeError(`${name} is an invalid Date`);
        return '@' + Math.floor(ms / 1000);
    }
    if (Array.isArray(value)) return value.map(String).join(',');
    throw new TypeError(`${name} must be a string, number, boolean, Date or array, not ${typeof value}`);
}

export function isBytes(value) {
    return ArrayBuffer.isView(value) || value instanceof ArrayBuffer;
}

function bytesOf(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
}

// Checks the choice of stamp the way the Node package does; returns its name or null.
export function chosenStamp(options) {
    const chosen = STAMPS.filter((k) => options[k] !== undefined && options[k] !== null && options[k] !== false);
    if (chosen.length > 1) {
        throw new TypeError(`choose one of text, datetime, image and pdf, not ${chosen.join(' and ')}`);
    }
    return chosen.length ? chosen[0] : null;
}

/** The library in a WebAssembly module made by createOrvik (wasm/orvik_wasm.mjs). */
export class WasmOrvik {
    constructor(module) {
        this.m = module;
    }

    static async load(createOrvik, settings = {}) {
        return new WasmOrvik(await createOrvik(settings));
    }

    // A NUL-terminated UTF-8 copy of s in the module's memory; released with free.
    _string(s) {
        if (s.includes('\0')) throw new TypeError('a text contains a NUL character');
        const n = this.m.lengthBytesUTF8(s) + 1;
        const p = this.m._malloc(n);
        if (!p) throw new OrvikError('out of memory');
        this.m.stringToUTF8(s, p, n);
        return p;
    }

    _bytes(bytes) {
        const p = this.m._malloc(Math.max(1, bytes.length));
        if (!p) throw new OrvikError('out of memory');
        this.m.HEAPU8.set(bytes, p);
        return p;
    }

    optionKind(name) {
        const p = this._string(optionName(name));
        try {
            return this.m._orvik_option_kind(p);
        } finally {
            this.m._free(p);
        }
    }

    /** Stamps the PDF in `input` (bytes) with `options` (those of the Node package's stamp(),
     * pictures and stamp PDFs as bytes); returns { output, report }. `progress(done, total)`
     * is called after each page; returning false cancels the run. */
    stamp(input, options = {}, progress = null) {
        if (!isBytes(input)) throw new TypeError('input must be a Uint8Array or ArrayBuffer');
        const m = this.m;
        const job = m._orvik_job_new();
        if (!job) throw new OrvikError('out of memory');
        const temps = [];
        const files = [];
        let callback = 0;
        const check = (ok) => {
            if (!ok) throw new OrvikError(m.UTF8ToString(m._orvik_job_error(job)));
        };
        const str = (s) => {
            const p = this._string(s);
            temps.push(p);
            return p;
        };
        try {
            const kind = chosenStamp(options);
            for (const [name, value] of Object.entries(options)) {
                if (OWN.has(name) || value === undefined || value === null) continue;
                const option = optionName(name);
                const text = optionText(name, this.optionKind(option), value);
                check(m._orvik_job_set(job, str(option), text === null ? 0 : str(text)));
            }
            const value = kind ? options[kind] : null;
            if (kind === 'text') {
                if (typeof value !== 'string') throw new TypeError('text must be a string');
                check(m._orvik_job_stamp_text(job, str(value)));
            } else if (kind === 'datetime') {
                if (typeof value === 'string') check(m._orvik_job_set(job, str('format'), str(value)));
                else if (value !== true) throw new TypeError('datetime must be true or a format string');
                check(m._orvik_job_stamp_datetime(job));
            } else if (kind === 'image') {
                if (!isBytes(value)) throw new TypeError('image must be the picture\'s bytes here');
                const bytes = bytesOf(value);
                const p = this._bytes(bytes);
                temps.push(p);
                check(m._orvik_job_stamp_image_data(job, p, bytes.length));
            } else if (kind === 'pdf') {
                if (!isBytes(value)) throw new TypeError('pdf must be the stamp PDF\'s bytes here');
                // A file of the module's own memory, named for this job alone.
                const name = `/stamp-${job}.pdf`;
                m.FS.writeFile(name, bytesOf(value));
                files.push(name);
                check(m._orvik_job_stamp_pdf(job, str(name)));
            }
            if (typeof progress === 'function') {
                callback = m.addFunction((user, done, total) =>
                    (progress(Number(done), Number(total)) === false ? 1 : 0), 'iijj');
                m._orvik_job_progress(job, callback, 0);
            }
            const bytes = bytesOf(input);
            const src = this._bytes(bytes);
            temps.push(src);
            const slots = m._malloc(8); // the output's pointer and length, two 32-bit words
            temps.push(slots);
            const ok = m._orvik_job_run_memory(job, src, bytes.length, slots, slots + 4);
            const report = JSON.parse(m.UTF8ToString(m._orvik_job_report(job)));
            check(ok);
            const view = new DataView(m.HEAPU8.buffer);
            const out = view.getUint32(slots, true);
            const outLen = view.getUint32(slots + 4, true);
            const output = m.HEAPU8.slice(out, out + outLen);
            m._orvik_free(out);
            return { output, report };
        } finally {
            if (callback) {
                m._orvik_job_progress(job, 0, 0);
                m.removeFunction(callback);
            }
            for (const p of temps) m._free(p);
            for (const name of files) m.FS.unlink(name);
            m._orvik_job_free(job);
        }
    }
}
