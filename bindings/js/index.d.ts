// Types of the orvik package: stamp text, the date and time, a PNG/JPEG picture or a page of
// another PDF onto the pages of a PDF. Positions and sizes are in points (1/72 inch) from the
// lower-left corner of each page's box.

/** A path, a file URL, or the bytes of a file (a Buffer is a Uint8Array). */
export type Input = string | URL | Uint8Array | ArrayBuffer | ArrayBufferView;

/** Called on the main thread with the pages stamped so far and the pages the run stamps; a
 * fast run may skip counts, the last one always arrives before the run settles. Returning
 * false cancels the run; throwing cancels it and the run rejects with what was thrown. */
export type Progress = (pagesDone: number, pagesTotal: number) => boolean | void;

/** An option's value: the command line's text, a number, true/false for a flag, an array for
 * `at`, `color` and `pages`, a Date for `time`. */
export type OptionValue = string | number | boolean | Date | ReadonlyArray<number | string>;

/** The options of orvik-stamp, by their names in camelCase. */
export interface NamedOptions {
    /** [x, y] or "x,y": where the stamp starts (default 0,0). */
    at?: readonly [number, number] | string;
    /** Font size in points (default 24). */
    size?: number;
    /** [r, g, b] each 0-255, "r,g,b" or "#rrggbb" (default black). */
    color?: readonly [number, number, number] | string;
    /** 0 (invisible) to 1 (opaque) (default 1). */
    opacity?: number;
    /** Degrees counter-clockwise. */
    rotate?: number;
    /** The pages to stamp: [1, 3] or "1,3-5,9" (default every page). */
    pages?: ReadonlyArray<number> | string;
    /** Date and time layout: a strftime format or a picture such as "DD.MM.YYYY HH:mm". */
    format?: string;
    /** The moment to stamp instead of now: a Date, "2027-01-01T09:30:00Z" or "@SECONDS". */
    time?: Date | string;
    /** Picture size in points per pixel, or the PDF page stamp's size (default 1). */
    scale?: number;
    upright?: boolean;
    anchor?:
        | 'top-left' | 'top' | 'top-right' | 'left' | 'center' | 'right'
        | 'bottom-left' | 'bottom' | 'bottom-right';
    /** Points, or "M%" of the page. */
    margin?: number | string;
    align?: 'left' | 'center' | 'right';
    placeholders?: boolean;
    under?: boolean;
    blend?: 'normal' | 'multiply';
    artifact?: boolean;
    /** A standard face ("Helvetica-Bold") or a TrueType/OpenType file. */
    font?: string;
    strictText?: boolean;
    shared?: boolean;
    incremental?: boolean;
    rewrite?: boolean;
    /** Pages composed on this many threads at once (default 1); the output is the same. */
    threads?: number;
    stampPage?: number;
    stampPassword?: string;
    multistamp?: boolean;
    fit?: boolean;
    /** The password of an encrypted input, user or owner. */
    password?: string;
    passwordFile?: string;
    ignorePermissions?: boolean;
}

/** The options; any option may also be given by its command-line name ("strict-text") or with
 * "_" for "-". */
export interface Options extends NamedOptions {
    [option: string]: OptionValue | Progress | Input | AbortSignal | null | undefined;
}

/** What to stamp: exactly one of text, datetime, image and pdf. */
export interface JobOptions extends Options {
    /** UTF-8 text; lines separated by "\n". */
    text?: string;
    /** true, or the layout (the `format` option). */
    datetime?: boolean | string;
    /** A PNG or JPEG picture: its path, or its bytes. */
    image?: string | URL | Uint8Array | ArrayBuffer | ArrayBufferView;
    /** The path of the PDF whose page is stamped (a path only, for now). */
    pdf?: string | URL;
    progress?: Progress | null;
}

export interface StampOptions extends JobOptions {
    /** The file to write; without it the stamped bytes are returned. */
    output?: string | URL;
    /** Cancels the run; it then rejects with OrvikError "cancelled". */
    signal?: AbortSignal;
}

export interface RunOptions {
    signal?: AbortSignal;
}

/** The report of a run. */
export interface Report {
    ok: boolean;
    error: string;
    pages_stamped: number;
    output: 'rewrite' | 'incremental';
    signatures_broken: boolean;
    encryption_kept: boolean;
    repairs: {
        xref_rebuilt: boolean;
        lengths_fixed: number;
        page_counts_fixed: number;
        pages_found_by_type: boolean;
        balancing_added: number;
    };
}

/** A stamp failed; the message is the library's. */
export class OrvikError extends Error {
    constructor(message: string);
    name: 'OrvikError';
}

/** A reusable stamp: options and what to stamp, run on any number of inputs, one run at a
 * time. Runs happen on the thread pool; the job may be used from the main thread meanwhile
 * only for `cancel`, `running` and `close`. */
export class Job {
    constructor(options?: JobOptions);
    /** Sets one option; a flag defaults to true. */
    set(name: string, value?: OptionValue | null): this;
    /** Throws OrvikError when the options do not apply to what the job stamps. */
    check(command?: 'text' | 'datetime' | 'image' | 'pdf' | null): this;
    /** Stamps input into the file output; resolves to undefined. */
    run(input: Input, output: string | URL, options?: RunOptions): Promise<void>;
    /** Stamps input; resolves to the stamped document's bytes. */
    run(input: Input, output?: null, options?: RunOptions): Promise<Uint8Array>;
    run(input: Input, output?: string | URL | null, options?: RunOptions): Promise<Uint8Array | void>;
    /** Stops the run in progress after its current page. */
    cancel(): void;
    progress: Progress | null;
    readonly running: boolean;
    /** The report of the last run; {} before the first, and after a run whose input could not be read. */
    readonly report: Report | Record<string, never>;
    /** Releases the job (once its run is over). */
    close(): void;
}

/** Stamps input once. With `output` resolves to undefined once the file is written, without
 * it to the stamped bytes. */
export function stamp(input: Input, options: StampOptions & { output: string | URL }): Promise<void>;
export function stamp(input: Input, options: StampOptions & { output?: null }): Promise<Uint8Array>;
export function stamp(input: Input, options: StampOptions): Promise<Uint8Array | void>;

/** 1 when the option takes a value, 0 for a flag, -1 when there is no such option. */
export function optionKind(name: string): -1 | 0 | 1;

/** The usage lines of every option, as orvik-stamp --help shows them. */
export function optionsUsage(): string;

/** The path of the liborvik.so.1 in use. */
export function library(): string;
