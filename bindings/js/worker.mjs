// worker.mjs: the Web Worker of the browser entry. It instantiates the WebAssembly build of the
// library once and stamps each document it is sent, so the page's own thread never waits.
// Messages in: { id, input: ArrayBuffer, options, progress: boolean }. Out: { id, type:
// 'progress', done, total }, { id, type: 'done', output: ArrayBuffer, report } or { id, type:
// 'error', name, message, report }.
import createOrvik from './wasm/orvik_wasm.mjs';
import { WasmOrvik } from './wasm_job.mjs';

let library = null;

self.onmessage = async (event) => {
    const { id, input, options, progress } = event.data;
    try {
        library = library || (await WasmOrvik.load(createOrvik));
        let shown = -1;
        const onProgress = progress ? (done, total) => {
            // At most about a hundred messages a run, and always the last page.
            if (done === total || done - shown >= Math.max(1, Math.floor(total / 100))) {
                shown = done;
                self.postMessage({ id, type: 'progress', done, total });
            }
        } : null;
        const { output, report } = library.stamp(new Uint8Array(input), options, onProgress);
        self.postMessage({ id, type: 'done', output: output.buffer, report }, [output.buffer]);
    } catch (e) {
        const dead = e instanceof WebAssembly.RuntimeError; // an abort: the module is unusable
        self.postMessage({ id, type: 'error', name: e.name, message: e.message || String(e), dead });
        if (dead) self.close();
    }
};
