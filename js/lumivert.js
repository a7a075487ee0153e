// lumivert for JavaScript: GIF to PNG files and to an animated PNG with the programs' names,
// bytes and messages, on WebAssembly, in Node and in browsers. The library runs in workers of
// the package's own (js/engine.js), so no call ever holds the caller's thread: each worker
// converts one whole GIF at a time, and calls beyond the pool's size wait their turn.

const flag = { interlace: 1, histogram: 2, salvage: 4, software: 8, skipPlainText: 16, progress: 32, smallest: 64,
               asTheyCome: 128 };
const stages = { 1: "reading", 2: "writing" };
const cancelled = 9;

const node = typeof process === "object" && process.versions && process.versions.node;
const NodeWorker = node ? (await import("node:worker_threads")).Worker : null;

let threadsWanted = 0;
let workersWanted = 1;
let started = false;
let nextJob = 1;
const workers = new Set();
const idle = [];
const waiting = [];
// The facts of the first worker's module, which every worker shares: its version and threads.
let facts = null;

/** How many threads each conversion uses from the first call on: 1 for one, 0 (the default)
 * for one per core, up to 8. A page that is not cross-origin isolated always converts on one. */
export function setThreads(count) {
    if (started) {
        throw new Error("lumivert: setThreads comes before the first conversion");
    }
    threadsWanted = Math.max(0, Math.min(8, Math.floor(Number(count) || 0)));
}

/** How many conversions run at once, each in a worker of its own (1 by default); the calls
 * beyond wait for one to finish. May change at any time: idle workers beyond it are let go. */
export function setWorkers(count) {
    workersWanted = Math.max(1, Math.floor(Number(count) || 1));
    while (workers.size > workersWanted && idle.length > 0) retire(idle.pop());
    schedule();
}

function spawn() {
    started = true;
    const url = new URL("./engine.js", import.meta.url);
    const thread = node ? new NodeWorker(url) : new Worker(url, { type: "module" });
    // Where shared memory is, a cancel is a number the worker reads at each progress report;
    // elsewhere the worker is stopped and replaced.
    const shared = typeof SharedArrayBuffer === "function";
    const cancel = shared ? new Int32Array(new SharedArrayBuffer(4)) : null;
    // The images of images() posted and not yet taken, which the worker waits on.
    const flow = shared ? new Int32Array(new SharedArrayBuffer(4)) : null;
    const worker = { thread, cancel, flow, call: null };
    const receive = (message) => answer(worker, message);
    const fail = (error) => broke(worker, error);
    if (node) {
        thread.on("message", receive);
        thread.on("error", fail);
        thread.on("exit", () => workers.has(worker) && fail(new Error("lumivert: the worker stopped")));
    } else {
        thread.onmessage = (event) => receive(event.data);
        thread.onerror = (event) => {
            event.preventDefault();
            fail(new Error(event.message || "lumivert: the worker failed"));
        };
    }
    const ready = new Promise((resolve, reject) => {
        worker.ready = resolve;
        worker.broken = reject;
    });
    worker.facts = ready;
    facts ??= ready;
    // A rejection nobody asks about is no reason to stop a Node program.
    ready.catch(() => {});
    workers.add(worker);
    thread.postMessage({ type: "start", threads: threadsWanted, cancel: cancel && cancel.buffer,
                         flow: flow && flow.buffer });
    return worker;
}

function retire(worker) {
    workers.delete(worker);
    const at = idle.indexOf(worker);
    if (at >= 0) idle.splice(at, 1);
    // Stopped before it gave its facts: the next worker gives them.
    if (facts === worker.facts && !worker.gaveFacts) facts = null;
    worker.thread.terminate();
}

// The calls waiting go to idle workers, and to new ones while the pool has room.
function schedule() {
    while (waiting.length > 0 && (idle.length > 0 || workers.size < workersWanted)) {
        const worker = idle.length > 0 ? idle.pop() : spawn();
        const call = waiting.shift();
        call.worker = worker;
        worker.call = call;
        if (node) worker.thread.ref();
        const { bytes } = call.work;
        worker.thread.postMessage({ ...call.work, job: call.job }, [bytes.buffer]);
    }
}

// A worker whose WebAssembly memory grew past this is let go once its call ends: that memory
// never shrinks, and a page that converted one large GIF would hold it for as long as it stays
// open. The next call starts a worker afresh, which costs a large file little.
const memoryKept = 64 * 1024 * 1024;

function free(worker, memory = 0) {
    worker.call = null;
    if (workers.size > workersWanted || memory > memoryKept) {
        retire(worker);
    } else {
        idle.push(worker);
        // An idle worker must not keep a Node program alive once it is done.
        if (node) worker.thread.unref();
    }
    schedule();
}

function answer(worker, message) {
    if (message.type === "ready") {
        // A worker started only for its facts is idle once it has given them.
        if (node && worker.call === null) worker.thread.unref();
        worker.gaveFacts = true;
        return worker.ready({ version: message.version, threads: message.threads });
    }
    if (message.type === "broken") return worker.broken(new Error(message.fault));
    const call = worker.call;
    if (call === null || message.job !== call.job) return;
    if (message.type === "image" && call.feed) {
        call.feed.images.push({ name: message.name, png: message.png });
        call.feed.wake();
    } else if (message.type === "image") {
        call.images.push({ name: message.name, png: message.png });
    } else if (message.type === "message") {
        call.messages.push(message.text);
    } else if (message.type === "progress") {
        const progress = { stage: stages[message.stage], image: message.image, done: message.done, total: message.total };
        let goOn = true;
        try {
            goOn = !call.onProgress || call.onProgress(progress) !== false;
        } catch (error) {
            // A callback that throws stops its conversion, which rejects with what it threw.
            call.thrown = { error };
            goOn = false;
        }
        if (!goOn) abort(call);
    } else if (message.type === "done") {
        free(worker, message.memory);
        settle(call, message);
    }
}

function broke(worker, error) {
    const call = worker.call;
    worker.broken(error);
    retire(worker);
    if (call !== null) settle(call, { fault: error.message });
    schedule();
}

function cancelError(call) {
    const reason = "cancelled";
    const error = new DOMException(`lumivert: ${reason}`, "AbortError");
    // `code` is lumivert's, as on every other ConversionError: an own property in place of
    // DOMException's legacy getter.
    Object.defineProperty(error, "code", { value: cancelled, enumerable: true });
    return Object.assign(error, { messages: call.messages.join(""), status: 1, reason, images: call.images,
                                  ...countOf(call) });
}

// What images() gave before it failed.
function countOf(call) {
    return call.feed ? { count: call.feed.count } : {};
}

function settle(call, outcome) {
    if (call.settled) return;
    call.settled = true;
    if (call.feed) call.feed.wake();
    if (call.signal) call.signal.removeEventListener("abort", call.onAbort);
    const messages = call.messages.join("");
    if (call.thrown) {
        call.reject(call.thrown.error);
    } else if (call.aborted || outcome.code === cancelled) {
        // An abort asked for before the promise settles always rejects, even when the worker
        // finished before it saw the cancel.
        call.reject(cancelError(call));
    } else if (outcome.fault !== undefined) {
        call.reject(new Error(outcome.fault));
    } else if (outcome.status === 0) {
        call.resolve(outcome.info ?? { images: call.images, messages, status: 0 });
    } else {
        const error = new Error(messages.trimEnd() || `lumivert: ${outcome.reason}`);
        call.reject(Object.assign(error, { messages, status: 1, code: outcome.code, reason: outcome.reason,
                                           images: call.images, ...countOf(call) }));
    }
}

// A call waiting never starts; a running one stops at its worker's next progress report, or at
// once where the worker has to be stopped instead.
function abort(call) {
    if (call.settled || call.aborted) return;
    call.aborted = true;
    const at = waiting.indexOf(call);
    if (at >= 0) {
        waiting.splice(at, 1);
        settle(call, { status: 1, code: cancelled });
    } else if (call.worker.cancel !== null) {
        Atomics.store(call.worker.cancel, 0, call.job);
        // A worker waiting for images() to take its images wakes to the cancel at once: the
        // count changes before the wake, so that a worker about to wait does not.
        Atomics.store(call.worker.flow, 0, -(2 ** 30));
        Atomics.notify(call.worker.flow, 0);
    } else {
        retire(call.worker);
        settle(call, { status: 1, code: cancelled });
        schedule();
    }
}

function bytesOf(input) {
    let view;
    if (input instanceof Uint8Array) view = input;
    else if (input instanceof ArrayBuffer) view = new Uint8Array(input);
    else if (typeof SharedArrayBuffer === "function" && input instanceof SharedArrayBuffer) view = new Uint8Array(input);
    else if (ArrayBuffer.isView(input)) view = new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
    else throw new TypeError("lumivert: the GIF must be a Uint8Array, an ArrayBuffer or another view of one");
    // A copy of the caller's bytes only, moved to the worker: the caller keeps its own. (Node's
    // Buffer.slice would be a view, not a copy.)
    return new Uint8Array(view);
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

function queue(work, options = {}, feed = null) {
    const signal = options.signal;
    const call = { job: nextJob++, work, images: [], messages: [], onProgress: options.onProgress, signal,
                   worker: null, settled: false, aborted: false, feed };
    if (feed) feed.call = call;
    const done = new Promise((resolve, reject) => {
        call.resolve = resolve;
        call.reject = reject;
    });
    if (signal && signal.aborted) {
        call.aborted = true;
        settle(call, { status: 1, code: cancelled });
        return done;
    }
    if (signal) {
        call.onAbort = () => abort(call);
        signal.addEventListener("abort", call.onAbort, { once: true });
    }
    waiting.push(call);
    schedule();
    return done;
}

function run(animation, input, options) {
    const bytes = bytesOf(input);
    const name = options.name == null ? null : String(options.name);
    return queue({ animation, bytes, name, flags: flagsOf(options, animation), progress: !!options.onProgress },
                 options);
}

/** The GIF's images as PNG files, one per image, as lumivert(1) converts them. */
export function convert(bytes, options = {}) {
    return run(false, bytes, options);
}

/** The whole GIF as one animated PNG, as lumivert-apng(1) converts it. */
export function toApng(bytes, options = {}) {
    return run(true, bytes, options);
}

/** Each image of the GIF as soon as it is converted, for `for await (const image of images(gif))`:
 * convert's images, names and bytes, one by one. A stream that fails gives the images complete
 * before the failure, then throws convert's error with their `count`. */
export function images(input, options = {}) {
    const bytes = bytesOf(input);
    const name = options.name == null ? null : String(options.name);
    const work = { animation: false, bytes, name, flags: flagsOf(options, false) | flag.asTheyCome,
                   progress: !!options.onProgress };
    return taken(work, options);
}

async function* taken(work, options) {
    let wake = () => {};
    const feed = { images: [], count: 0, call: null, wake: () => wake() };
    const done = queue(work, options, feed);
    // Awaited below once the images are taken; a loop left early lets it go.
    done.catch(() => {});
    let ended = false;
    try {
        for (;;) {
            if (feed.images.length > 0) {
                const image = feed.images.shift();
                feed.count += 1;
                const worker = feed.call.worker;
                // Once the conversion has ended its worker may be on the next call's.
                if (worker !== null && worker.flow !== null && worker.call === feed.call) {
                    Atomics.sub(worker.flow, 0, 1);
                    Atomics.notify(worker.flow, 0);
                }
                yield image;
            } else if (feed.call.settled) {
                break;
            } else {
                await new Promise((resolve) => {
                    wake = resolve;
                });
            }
        }
        ended = true;
        await done;
    } finally {
        // Left early (break, return(), a throw): the conversion is cancelled.
        if (!ended) abort(feed.call);
    }
}

/** What the GIF holds, without converting it: the screen, the loop count and each image's
 * descriptor with its Graphic Control Extension, and `error` (0, or why reading stopped, with the
 * decoder's `message`); what was read before a fault is given too. */
export function probe(input) {
    return queue({ probe: true, bytes: bytesOf(input) });
}

// The first worker's facts, starting one when none has been yet.
function engine() {
    if (facts === null) idle.push(spawn());
    return facts;
}

/** The threads each conversion uses: 1 on one thread. */
export async function threads() {
    return (await engine()).threads;
}

/** The version text of the library inside, "lumivert 0.6 (beta)" for instance. */
export async function version() {
    return (await engine()).version;
}
