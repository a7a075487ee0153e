// Converts one file after the other, off the page's thread, so that the page never waits: the
// PNG files, then the animated PNG, then the zip of all of them, each posted as soon as it is
// done; and zips every card's outputs for "download all".
import { convert, probe, setThreads, threads, toApng, version } from "./lumivert/lumivert.js";
import { zipSync } from "./vendor/fflate.js";

const transfer = (images) => images.map((image) => image.png.buffer);

async function outcome(run) {
    const start = performance.now();
    try {
        const result = await run();
        return { ok: true, images: result.images, messages: result.messages,
                 milliseconds: performance.now() - start };
    } catch (error) {
        return { ok: false, images: error.images || [], messages: error.messages ?? String(error),
                 code: error.code, reason: error.reason ?? String(error), milliseconds: performance.now() - start };
    }
}

// A few progress reports a second are enough for a bar, and cost the page nothing.
function reporter(id, step) {
    let last = 0;
    return ({ stage, image, done, total }) => {
        const now = performance.now();
        if (stage !== "writing" || total === 0 || now - last < 100) return;
        last = now;
        postMessage({ type: "progress", id, step, image, done, total });
    };
}

async function handle({ id, name, bytes, options }, signal) {
    // A card removed before its turn.
    if (signal.aborted) return;
    postMessage({ type: "info", id, info: await probe(bytes) });
    const frames = await outcome(() => convert(bytes, { ...options, name, signal, onProgress: reporter(id, "PNG files") }));
    if (signal.aborted) return;
    // Kept for the zip: what is posted is moved to the page, not copied.
    const all = frames.images.map((image) => [image.name, image.png.slice()]);
    postMessage({ type: "result", id, kind: "png", ...frames }, transfer(frames.images));
    if (frames.ok) {
        const animation = await outcome(() => toApng(bytes, { ...options, name, signal, onProgress: reporter(id, "animated PNG") }));
        if (signal.aborted) return;
        for (const image of animation.images) all.push([image.name, image.png.slice()]);
        postMessage({ type: "result", id, kind: "apng", ...animation }, transfer(animation.images));
    }
    if (all.length > 0) {
        // PNG data is compressed already: stored entries zip many frames at once in little time.
        const zip = zipSync(Object.fromEntries(all), { level: 0 });
        // Named as the outputs are (pic.gif, pic_gif and pic.png all give pic.png): the first
        // output's name with the zip's ending in place of its own.
        postMessage({ type: "zip", id, zip, name: all[0][0].replace(/\.[^.]*$/, ".zip") }, [zip.buffer]);
    }
    postMessage({ type: "done", id });
}

// page.html?threads=1 keeps an isolated page on one thread, to compare.
const asked = new URL(location.href).searchParams.get("threads");
if (asked !== null) setThreads(Number(asked));

let queue = (async () => {
    postMessage({ type: "ready", version: await version(), threads: await threads() });
})();

// Each file's conversion, by its card's id, while it waits or runs: a card removed stops it.
const running = new Map();

// "download all": every card's outputs, each GIF's in a folder of its own.
function zipAll(folders) {
    const tree = Object.fromEntries(folders.map(({ folder, files }) => [folder, Object.fromEntries(files)]));
    const zip = zipSync(tree, { level: 0 });
    postMessage({ type: "all", zip }, [zip.buffer]);
}

onmessage = ({ data }) => {
    if (data.type === "cancel") {
        running.get(data.id)?.abort();
        return;
    }
    if (data.type === "zip") {
        zipAll(data.folders);
        return;
    }
    const controller = new AbortController();
    running.set(data.id, controller);
    queue = queue.then(() => handle(data, controller.signal)).catch((error) => {
        postMessage({ type: "result", id: data.id, kind: "png", ok: false, images: [],
                      messages: String(error), reason: String(error) });
        postMessage({ type: "done", id: data.id });
    }).finally(() => running.delete(data.id));
};
