// lumivert for JavaScript: GIF to PNG files and to an animated PNG with the programs' names,
// bytes and messages, on WebAssembly, in Node and in browsers. Each call converts one whole GIF;
// calls wait for each other, as one module converts one file at a time.

const flag = { interlace: 1, histogram: 2, salvage: 4, software: 8, skipPlainText: 16, progress: 32, smallest: 64 };
const stages = { 1: "reading", 2: "writing" };
const STDERR = 2;

// Threads need shared memory, which a browser gives only to a cross-origin isolated page.
function threadsAvailable() {
    if (typeof SharedArrayBuffer !== "function") {
        return false;
    }
    if (typeof process === "object" && process.versions && process.versions.node) {
        return true;
    }
    return globalThis.crossOriginIsolated === true;
}

async function cpuCount() {
    let cores = globalThis.navigator && globalThis.navigator.hardwareConcurrency;
    if (!cores && typeof process === "object" && process.versions && process.versions.node) {
        cores = (await import("node:os")).availableParallelism();
    }
    return Math.max(1, Math.min(8, cores || 1));
}

let loading = null;
let queue = Promise.resolve();
let threadsWanted = 0;

async function instantiate(threads) {
    const file = threads ? "./wasm/lumivert-mt.mjs" : "./wasm/lumivert.mjs";
    const settings = {};
    if (typeof process === "object" && process.versions && process.versions.node) {
        // Node's fetch does not read file: URLs; the loader is given the bytes instead.
        const { readFile } = await import("node:fs/promises");
        settings.wasmBinary = await readFile(new URL(file.replace(/\.mjs$/, ".wasm"), import.meta.url));
    }
    const { default: create } = await import(file);
    const module = await create(settings);
    // The pool's threads wait for work for as long as the module lives; in Node they must not
    // keep the process alive once the program is done.
    if (settings.wasmBinary && module.PThread) {
        for (const worker of module.PThread.unusedWorkers.concat(module.PThread.runningWorkers)) worker.unref();
    }
    return { module, threads: threads ? threadsWanted || (await cpuCount()) : 1 };
}

function load() {
    if (loading === null) {
        loading = threadsAvailable() && threadsWanted !== 1
            ? instantiate(true).catch(() => instantiate(false))
            : instantiate(false);
    }
    return loading;
}

/** How many threads the conversions use from the first call on: 1 for one, 0 (the default) for
 * one per core, up to 8. A page that is not cross-origin isolated always converts on one. */
export function setThreads(count) {
    if (loading !== null) {
        throw new Error("lumivert: setThreads comes before the first conversion");
    }
    threadsWanted = Math.max(0, Math.min(8, Math.floor(Number(count) || 0)));
}

/** The threads the conversions use: 1 on one thread. */
export async function threads() {
    return (await load()).threads;
}

function flagsOf(options, animation) {
    let flags = 0;
    if (!animation && options.interlace) flags |= flag.interlace;
    if (!animation && options.histogram) flags |= flag.histogram;
    if (options.salvage) flags |= flag.salvage;
    if (options.software !== false) flags |= flag.software;
    if (options.skipPlainText) flags |= flag.skipPlainText;
    if (options.smallest) flags |= flag.smallest;
    if (options.onProgress || options.signal) flags |= flag.progress;
    return flags;
}

function bytesOf(input) {
    if (input instanceof Uint8Array) return input;
    if (input instanceof ArrayBuffer) return new Uint8Array(input);
    if (typeof SharedArrayBuffer === "function" && input instanceof SharedArrayBuffer) return new Uint8Array(input);
    if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
    throw new TypeError("lumivert: the GIF must be a Uint8Array, an ArrayBuffer or another view of one");
}

function copyString(module, text) {
    const bytes = new TextEncoder().encode(text);
    const at = module._malloc(bytes.length + 1);
    if (at === 0) return 0;
    const heap = module.lumivertHeap();
    heap.set(bytes, at);
    heap[at + bytes.length] = 0;
    return at;
}

function text(module, at) {
    const heap = module.lumivertHeap();
    let end = at;
    while (heap[end] !== 0) ++end;
    return new TextDecoder().decode(heap.slice(at, end));
}

// One call into the module at a time, in the order asked: a module converts one file at once.
function serially(work) {
    const job = queue.then(async () => work(await load()));
    queue = job.catch(() => {});
    return job;
}

// Wasm memory for the call's bytes, freed when it returns, or null when memory ran out.
function withBytes(module, bytes, name, call) {
    const gif = module._malloc(Math.max(1, bytes.length));
    const at = name == null ? 0 : copyString(module, String(name));
    const outcome = module._malloc(8);
    try {
        if (gif === 0 || outcome === 0 || (name != null && at === 0)) return null;
        module.lumivertHeap().set(bytes, gif);
        return call(gif, at, outcome);
    } finally {
        module._free(gif);
        module._free(at);
        module._free(outcome);
    }
}

const noMemory = 10;

function conversionError(module, messages, code, images) {
    const words = text(module, module._wasm_strerror(code));
    const error = new Error(messages.trimEnd() || `lumivert: ${words}`);
    Object.assign(error, { messages, status: 1, code, reason: words, images });
    return error;
}

function run(animation, input, options) {
    const bytes = bytesOf(input);
    return serially(({ module, threads }) => {
        const decoder = new TextDecoder();
        const images = [];
        const messages = [];
        module.lumivertOutput = (name, png) => {
            images.push({ name: decoder.decode(name), png });
            return 0;
        };
        module.lumivertMessage = (stream, text) => {
            if (stream === STDERR) messages.push(decoder.decode(text));
        };
        module.lumivertProgress = (stage, image, done, total) => {
            if (options.signal && options.signal.aborted) return 1;
            if (options.onProgress && options.onProgress({ stage: stages[stage], image, done, total }) === false) return 1;
            return 0;
        };
        const outcome = withBytes(module, bytes, options.name, (gif, name, outcome) => {
            const status = module._wasm_convert(animation ? 1 : 0, gif, bytes.length, name,
                                                flagsOf(options, animation), threads, outcome);
            return { status, code: new Int32Array(module.lumivertHeap().buffer, outcome, 1)[0] };
        }) ?? { status: 1, code: noMemory };
        const all = messages.join("");
        if (outcome.status !== 0) throw conversionError(module, all, outcome.code, images);
        return { images, messages: all, status: 0 };
    });
}

/** The GIF's images as PNG files, one per image, as lumivert(1) converts them. */
export function convert(bytes, options = {}) {
    return run(false, bytes, options);
}

/** The whole GIF as one animated PNG, as lumivert-apng(1) converts it. */
export function toApng(bytes, options = {}) {
    return run(true, bytes, options);
}

/** What the GIF holds, without converting it: the screen, the loop count and each image's
 * descriptor with its Graphic Control Extension, and `error` (0, or why reading stopped, with the
 * decoder's `message`); what was read before a fault is given too. */
export function probe(input) {
    const bytes = bytesOf(input);
    return serially(({ module }) => {
        let info = null;
        const images = [];
        module.lumivertInfo = (facts) => {
            info = facts;
        };
        module.lumivertImageInfo = (image) => images.push(image);
        const code = withBytes(module, bytes, null, (gif) => module._wasm_probe(gif, bytes.length)) ?? noMemory;
        if (info === null) throw conversionError(module, "", code, []);
        return { ...info, images, reason: info.error ? text(module, module._wasm_strerror(info.error)) : "" };
    });
}

/** The version text of the library inside, "lumivert 0.6 (beta)" for instance. */
export async function version() {
    const { module } = await load();
    return text(module, module._wasm_version());
}
