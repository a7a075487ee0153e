/** One output file: its name as the program names it, and the PNG file's bytes. */
export interface Image {
    name: string;
    png: Uint8Array;
}

/** What a conversion gave: its files in stream order, what the program prints on standard
 * error for this input, and the exit status the program would give (0). */
export interface Result {
    images: Image[];
    messages: string;
    status: number;
}

export interface ApngOptions {
    /** The input's file name: outputs are named after it ("pic.gif" gives pic.apng); without
     * one, standard input's names (noname.apng). */
    name?: string;
    /** -r: salvage the decodable part of a damaged GIF. */
    salvage?: boolean;
    /** false for -s: no Software text chunk. */
    software?: boolean;
    /** -t: skip Plain Text Extensions instead of refusing the file. */
    skipPlainText?: boolean;
}

export interface ConvertOptions extends ApngOptions {
    /** -i: Adam7-interlaced files. */
    interlace?: boolean;
    /** -h: hIST chunks for palette images. */
    histogram?: boolean;
}

/** The Error a conversion rejects with when the program would exit 1. */
export interface ConversionError extends Error {
    messages: string;
    status: number;
    /** The files completed before the failure. */
    images?: Image[];
}

/** The GIF's images as PNG files, one per image (pic.png, pic.p01, ...), as lumivert(1). */
export function convert(bytes: Uint8Array | ArrayBuffer | ArrayBufferView,
                        options?: ConvertOptions): Promise<Result>;

/** The whole GIF as one animated PNG, as lumivert-apng(1). */
export function toApng(bytes: Uint8Array | ArrayBuffer | ArrayBufferView,
                       options?: ApngOptions): Promise<Result>;

/** The version text of the library inside, "lumivert 0.6 (beta)" for instance. */
export function version(): Promise<string>;

/** The threads conversions use from the first call on: 1 for one, 0 (the default) for one per
 * core up to 8. Browsers give threads only to cross-origin isolated pages. */
export function setThreads(count: number): void;

/** The threads the conversions use. */
export function threads(): Promise<number>;
