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
    /** --smallest: the same chunks and pixels in smaller files, for several times the
     * compression time. */
    smallest?: boolean;
    /** Called on the caller's thread as the worker reports, at least every 50 ms of its work;
     * returning false cancels the conversion as an abort of `signal` does, and throwing
     * cancels it too, the promise rejecting with what was thrown. */
    onProgress?: (progress: Progress) => boolean | void;
    /** Cancels the conversion when aborted, waiting or running (a running one stops at its
     * worker's next progress report): the promise rejects with an AbortError. */
    signal?: AbortSignal;
}

export interface Progress {
    stage: "reading" | "writing";
    /** The image being read or written, from 1; 0 between images. */
    image: number;
    /** The image's rows done so far, and in all (0 when not known). */
    done: number;
    total: number;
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
    /** What went wrong, as the C library's lumivert_error: 2 not a GIF, 5 damaged, 9 cancelled,
     * 10 out of memory, ... */
    code: number;
    /** The library's short text for `code`, "not a GIF file" for instance. */
    reason: string;
    /** The files completed before the failure. */
    images?: Image[];
    /** From images(): the images it gave before the failure. */
    count?: number;
}

/** The DOMException (name "AbortError", message "lumivert: cancelled") a cancelled conversion
 * rejects with: `code` 9, `reason` "cancelled", `images` empty: as from a stream that fails, a conversion hands its
 * files over only once the whole stream is read. */
export interface AbortError extends DOMException {
    messages: string;
    status: number;
    code: number;
    reason: string;
    images: Image[];
}

/** The GIF's bytes: an ArrayBuffer (or SharedArrayBuffer), or any view of one (Uint8Array,
 * Node's Buffer, DataView, ...). */
export type GifBytes = ArrayBufferLike | ArrayBufferView;

/** The GIF's images as PNG files, one per image (pic.png, pic.p01, ...), as lumivert(1). */
export function convert(bytes: GifBytes,
                        options?: ConvertOptions): Promise<Result>;

/** Each image of the GIF as soon as it is converted: convert's images, with the same names and
 * bytes, one by one, for `for await (const image of images(gif, options))`. An image comes once
 * the next one has been read (the last once the stream has been read), and the worker converts
 * no further than two images ahead of the loop where shared memory is (always in Node). A
 * stream that fails gives the images complete before the failure, then throws convert's
 * ConversionError, its `count` those images (with salvage, the images are the program's).
 * Leaving the loop early (break, return(), a throw) cancels the conversion. */
export function images(bytes: GifBytes,
                       options?: ConvertOptions): AsyncGenerator<Image, void, undefined>;

/** The whole GIF as one animated PNG, as lumivert-apng(1). */
export function toApng(bytes: GifBytes,
                       options?: ApngOptions): Promise<Result>;

export interface ImageInfo {
    width: number;
    height: number;
    left: number;
    top: number;
    interlaced: boolean;
    /** Hundredths of a second; 0 without a Graphic Control Extension. */
    delay: number;
    disposal: number;
    /** The transparent colour index, -1 for none. */
    transparent: number;
    /** Entries of the colour table the image uses. */
    colours: number;
    localColourTable: boolean;
}

export interface Info {
    /** "87a", "89a" or what the stream says. */
    version: string;
    width: number;
    height: number;
    background: number;
    aspect: number;
    globalColours: number;
    /** The loop count of the NETSCAPE2.0 (or ANIMEXTS1.0) extension, the last of several as
     * browsers and the animated PNG take it: N repeats after the first play (the APNG plays
     * N + 1 times), 0 forever, -1 without one. */
    loopCount: number;
    images: ImageInfo[];
    /** 0, or why reading stopped before the trailer (a code as ConversionError's). */
    error: number;
    /** The decoder's words for `error`, "" when none. */
    message: string;
    /** The library's short text for `error`, "" when none. */
    reason: string;
}

/** What a GIF holds, without decoding its images: what was read before a fault included. */
export function probe(bytes: GifBytes): Promise<Info>;

/** The version text of the library inside, "lumivert 0.6 (beta)" for instance. */
export function version(): Promise<string>;

/** The threads each conversion uses from the first call on: 1 for one, 0 (the default) for one
 * per core up to 8. Browsers give threads only to cross-origin isolated pages. */
export function setThreads(count: number): void;

/** How many conversions run at once, each in a worker of its own: 1 by default. The calls
 * beyond wait their turn. */
export function setWorkers(count: number): void;

/** The threads the conversions use. */
export function threads(): Promise<number>;
