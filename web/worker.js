// Converts on its own thread, one file after the other, so that the page never waits: the PNG
// files, then the animated PNG, then the zip of all of them, each posted as soon as it is done.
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
                 milliseconds: performance.now() - start };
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

async function handle({ id, name, bytes, options }) {
    postMessage({ type: "info", id, info: await probe(bytes) });
    const frames = await outcome(() => convert(bytes, { ...options, name, onProgress: reporter(id, "PNG files") }));
    // Kept for the zip: what is posted is moved to the page, not copied.
    const all = frames.images.map((image) => [image.name, image.png.slice()]);
    postMessage({ type: "result", id, kind: "png", ...frames }, transfer(frames.images));
    if (frames.ok) {
        const animation = await outcome(() => toApng(bytes, { ...options, name, onProgress: reporter(id, "animated PNG") }));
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

onmessage = (event) => {
    queue = queue.then(() => handle(event.data)).catch((error) => {
        postMessage({ type: "result", id: event.data.id, kind: "png", ok: false, images: [],
                      messages: String(error) });
        postMessage({ type: "done", id: event.data.id });
    });
};
