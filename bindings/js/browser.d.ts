// Types of the orvik package's browser entry: the WebAssembly build in a Web Worker.
import type { NamedOptions, OptionValue, Report } from './index';

export type { NamedOptions, OptionValue, Report };

/** A document, picture or stamp PDF: a Blob (a File is one) or its bytes. */
export type Bytes = Blob | ArrayBuffer | ArrayBufferView;

/** Called with the pages stamped so far and the pages the run stamps; returning false cancels. */
export type Progress = (pagesDone: number, pagesTotal: number) => boolean | void;

export interface JobOptions extends NamedOptions {
    text?: string;
    datetime?: boolean | string;
    image?: Bytes;
    pdf?: Bytes;
    progress?: Progress | null;
    [option: string]: OptionValue | Progress | Bytes | AbortSignal | null | undefined;
}

export interface StampOptions extends JobOptions {
    signal?: AbortSignal;
}

export class OrvikError extends Error {
    constructor(message: string);
    name: 'OrvikError';
}

/** A stamp run in a worker of its own, one run at a time. */
export class Job {
    constructor(options?: JobOptions);
    run(input: Bytes, options?: { signal?: AbortSignal }): Promise<Uint8Array>;
    progress: Progress | null;
    readonly running: boolean;
    /** The report of the last run; {} before the first. */
    readonly report: Report | Record<string, never>;
    /** Stops the worker. */
    close(): void;
}

/** Stamps input once; resolves to the stamped bytes. */
export function stamp(input: Bytes, options: StampOptions): Promise<Uint8Array>;
