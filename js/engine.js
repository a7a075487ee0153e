// The package's worker (worker_threads in Node, a module Worker in browsers): one WebAssembly
// module converting the files js/lumivert.js hands it, one at a time, and posting back each
// output, message and progress report as it comes.

const node = typeof process === "object" && process.versions && process.versions.node;
const port = node ? (await import("node:worker_threads")).parentPort : globalThis;
const STDERR = 2;

function listen(handler) {
    if (node) port.on("message", handler);
    else port.onmessage = (event) => handler(event.data);
}

// Threads need shared memory, which a browser gives only to a cross-origin isolated page.
function threadsAvailable() {
    if (typeof SharedArrayBuffer !== "function") {
        return false;
    }
    return node ? true : globalThis.crossOriginIsolated === true;
}

async function cpuCount() {
    let cores = globalThis.navigator && globalThis.navigator.hardwareConcurrency;
    if (!cores && node) {
        cores = (await import("node:os")).availableParallelism();
    }
    return Math.max(1, Math.min(8, cores || 1));
}

async function instantiate(threads, wanted) {
    const file = threads ? "./wasm/lumivert-mt.mjs" : "./wasm/lumivert.mjs";
    const settings = {};
    if (node) {
        // Node's fetch does not read file: URLs; the loader is given the bytes instead.
        const { readFile } = await import("node:fs/promises");
        settings.wasmBinary = await readFile(new URL(file.replace(/\.mjs$/, ".wasm"), import.meta.url));
    }
    const { default: create } = await import(file);
    const module = await create(settings);
    // The pool's threads wait for work for as long as the module lives; in Node they must not
    // keep the worker alive once the package's caller lets it go.
    if (node && module.PThread) {
        for (const worker of module.PThread.unusedWorkers.concat(module.PThread.runningWorkers)) worker.unref();
    }
    return { module, threads: threads ? wanted || (await cpuCount()) : 1 };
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
const writeFailed = 7;

// The library's name for an output of the input called `name`, or null when memory ran out.
function outputName(module, name, image, animation) {
    const input = copyString(module, name);
    const size = input === 0 ? -1 : module._lumivert_output_name(input, image, animation, 0, 0) + 1;
    const buffer = size > 0 ? module._malloc(size) : 0;
    try {
        if (buffer === 0) return null;
        module._lumivert_output_name(input, image, animation, buffer, size);
        return text(module, buffer);
    } finally {
        module._free(input);
        module._free(buffer);
    }
}

// lumivert-apng refuses an animation that would take its input's own name (clip.apng), where
// the library, handing its outputs to a callback, overwrites nothing and converts it. The
// package is to do as the program does: the same message and error (LUMIVERT_E_WRITE).
function refusal(module, name, job) {
    if (outputName(module, name, 0, 1) !== name) return null;
    port.postMessage({ type: "message", job, text: `${name}: the input has its output's name, not converted\n` });
    return { status: 1, code: writeFailed, reason: text(module, module._wasm_strerror(writeFailed)) };
}

const asTheyCome = 128;
// The images of images() posted and not yet taken before the worker waits for the caller: the
// next one is converted meanwhile.
const inFlight = 2;

// images()'s: the images posted, counted in `flow`; the worker waits while the caller has
// `inFlight` of them to take, so that memory holds the images in flight, however slowly the
// caller takes them. 1 (a refusal) once the caller has cancelled.
function waitForRoom(flow, cancel, job) {
    if (flow === null) return 0;
    for (let posted = Atomics.add(flow, 0, 1) + 1; posted >= inFlight; posted = Atomics.load(flow, 0)) {
        Atomics.wait(flow, 0, posted);
    }
    // A cancel sets the count far below 0.
    return cancel !== null && Atomics.load(cancel, 0) === job ? 1 : 0;
}

// One conversion, its outputs and messages posted as they come; the caller cancels it by
// storing its job's number in `cancel`, seen at the next progress report.
function convert({ module, threads }, cancel, flow, { job, animation, bytes, name, flags, progress }) {
    const refused = animation && name !== null ? refusal(module, name, job) : null;
    if (refused !== null) return refused;
    const decoder = new TextDecoder();
    const paced = (flags & asTheyCome) !== 0 ? flow : null;
    if (paced !== null) Atomics.store(paced, 0, 0);
    module.lumivertOutput = (name, png) => {
        port.postMessage({ type: "image", job, name: decoder.decode(name), png }, [png.buffer]);
        return waitForRoom(paced, cancel, job);
    };
    module.lumivertMessage = (stream, text) => {
        if (stream === STDERR) port.postMessage({ type: "message", job, text: decoder.decode(text) });
    };
    module.lumivertProgress = (stage, image, done, total) => {
        if (cancel !== null && Atomics.load(cancel, 0) === job) return 1;
        if (progress) port.postMessage({ type: "progress", job, stage, image, done, total });
        return 0;
    };
    const outcome = withBytes(module, bytes, name, (gif, name, outcome) => {
        const status = module._wasm_convert(animation ? 1 : 0, gif, bytes.length, name, flags, threads, outcome);
        return { status, code: new Int32Array(module.lumivertHeap().buffer, outcome, 1)[0] };
    }) ?? { status: 1, code: noMemory };
    return { ...outcome, reason: outcome.status === 0 ? "" : text(module, module._wasm_strerror(outcome.code)) };
}

function probe({ module }, { bytes }) {
    let info = null;
    const images = [];
    module.lumivertInfo = (facts) => {
        info = facts;
    };
    module.lumivertImageInfo = (image) => images.push(image);
    const code = withBytes(module, bytes, null, (gif) => module._wasm_probe(gif, bytes.length)) ?? noMemory;
    const reason = (error) => (error ? text(module, module._wasm_strerror(error)) : "");
    if (info === null) return { status: 1, code, reason: reason(code) };
    return { status: 0, info: { ...info, images, reason: reason(info.error) } };
}

let engine = null;
let cancel = null;
let flow = null;

listen((message) => {
    if (message.type === "start") {
        cancel = message.cancel ? new Int32Array(message.cancel) : null;
        flow = message.flow ? new Int32Array(message.flow) : null;
        engine = (message.threads !== 1 && threadsAvailable()
            ? instantiate(true, message.threads).catch(() => instantiate(false, 1))
            : instantiate(false, 1)
        ).then((loaded) => {
            port.postMessage({ type: "ready", threads: loaded.threads,
                               version: text(loaded.module, loaded.module._wasm_version()) });
            return loaded;
        });
        engine.catch((error) => port.postMessage({ type: "broken", fault: String(error) }));
        return;
    }
    // The memory the module has grown to goes with each answer: it never shrinks, and the
    // package lets a worker go that holds much of it.
    engine
        .then(async (loaded) => ({
            outcome: await (message.probe ? probe(loaded, message) : convert(loaded, cancel, flow, message)),
            memory: loaded.module.lumivertHeap().length,
        }))
        .then(({ outcome, memory }) => port.postMessage({ type: "done", job: message.job, ...outcome, memory }),
              (error) => port.postMessage({ type: "done", job: message.job, fault: String(error) }));
});
