// The page: files in, a worker converting them, each result shown as it arrives, in plain words
// and the page's own terms; every file shown is a blob URL of its card's, revoked with the card.
// A page loaded once converts, and reloads, offline (where the browser allows service workers).
if ("serviceWorker" in navigator) navigator.serviceWorker.register("sw.js").catch(() => {});
const workerUrl = new URL("worker.js", import.meta.url);
workerUrl.search = location.search;
const worker = new Worker(workerUrl, { type: "module" });
const results = document.getElementById("results");
const status = document.getElementById("status");
const shownFrames = 24;
let nextId = 0;
// The cards shown, by the id of their conversion, in the order the files were added.
const cards = new Map();
// Every object URL the page holds: the count is in body[data-live-urls] for anyone to check.
const liveUrls = new Set();

function objectUrl(entry, blob) {
    const url = URL.createObjectURL(blob);
    entry.urls.push(url);
    liveUrls.add(url);
    document.body.dataset.liveUrls = liveUrls.size;
    return url;
}

function revokeUrls(entry) {
    for (const url of entry.urls) {
        URL.revokeObjectURL(url);
        liveUrls.delete(url);
    }
    entry.urls = [];
    document.body.dataset.liveUrls = liveUrls.size;
}

function sizeText(bytes, gifBytes) {
    const kb = bytes < 10240 ? `${bytes} bytes` : `${(bytes / 1024).toFixed(1)} KB`;
    const percent = (100 * bytes) / gifBytes;
    return gifBytes > 0 ? `${kb}, ${percent < 1 ? "<1" : Math.round(percent)}% of the GIF` : kb;
}

function element(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes)) {
        if (key === "text") node.textContent = value;
        else node.setAttribute(key, value);
    }
    node.append(...children);
    return node;
}

// The browser keeps every image it shows decoded at its full size, four bytes a pixel, however
// small it is drawn: a 64-megapixel GIF's card (the GIF, its PNG and its animated PNG) would hold
// 768 MB. Above four megapixels a preview is a still drawn at the size it is shown, made one at
// a time so that only one full-size decoding is alive at once, and once its card's conversions
// are over, so that it never meets their memory.
const stillAbove = 2048 * 2048;
const stillSize = { width: 384, height: 288 };
let stillsMade = Promise.resolve();

function preview(entry, url, blob, name, size) {
    if (!size || size.width * size.height <= stillAbove) return element("img", { src: url, alt: name });
    const scale = Math.min(stillSize.width / size.width, stillSize.height / size.height);
    const canvas = element("canvas", { class: "still", role: "img", "aria-label": name,
                                       title: `${name}, ${size.width}x${size.height}: a small still, the image being too large to show whole` });
    canvas.width = Math.max(1, Math.round(size.width * scale));
    canvas.height = Math.max(1, Math.round(size.height * scale));
    stillsMade = stillsMade.then(() => entry.ended).then(async () => {
        if (!canvas.isConnected) return;
        try {
            const bitmap = await createImageBitmap(blob, { resizeWidth: canvas.width, resizeHeight: canvas.height,
                                                           resizeQuality: "medium" });
            canvas.getContext("2d").drawImage(bitmap, 0, 0);
            bitmap.close();
        } catch {
            // Too large even for the browser to decode: the link is there, the preview is not.
            canvas.replaceWith(element("span", { class: "no-preview", text: "no preview" }));
        }
    });
    return canvas;
}

// The size a PNG file's header gives, or a GIF's logical screen; null for anything else.
function pngSize(bytes) {
    if (bytes.length < 24) return null;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
    return { width: view.getUint32(16), height: view.getUint32(20) };
}

function gifSize(bytes) {
    if (bytes.length < 10 || String.fromCharCode(...bytes.subarray(0, 3)) !== "GIF") return null;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
    return { width: view.getUint16(6, true), height: view.getUint16(8, true) };
}

// A name too long for its place is cut with an ellipsis; the title gives it whole.
function figure(entry, name, blob, caption, size) {
    const url = objectUrl(entry, blob);
    const link = element("a", { href: url, download: name, class: "download", title: name, text: name });
    return element("figure", {}, preview(entry, url, blob, name, size),
                   element("figcaption", {}, link, element("span", { text: caption })));
}

// The GIF itself is shown without a link: the user has it, and its name may be that of one of
// its outputs (a GIF named pic.png), which no two links may share.
function original(entry, size) {
    const { file } = entry;
    return element("figure", { class: "gif" }, preview(entry, objectUrl(entry, file), file, file.name, size),
                   element("figcaption", { title: file.name },
                           element("span", { class: "name", text: file.name }),
                           element("span", { text: sizeText(file.size, 0) })));
}

function card(file, bytes) {
    const id = nextId++;
    const entry = { id, file, urls: [], messages: [], outputs: [], made: [], problems: [] };
    // Its conversions over, or the card removed: the stills' turn.
    entry.ended = new Promise((resolve) => { entry.end = resolve; });
    const remove = element("button", { type: "button", class: "remove", text: "remove",
                                       "aria-label": `remove ${file.name}` });
    remove.addEventListener("click", () => forget(entry));
    entry.progress = element("progress", { "aria-label": `converting ${file.name}` });
    entry.node = element("section", { class: "result", "data-name": file.name },
                         element("div", { class: "heading" }, element("h2", { title: file.name, text: file.name }), remove),
                         element("p", { class: "summary", text: "converting" }),
                         element("div", { class: "images" }, original(entry, gifSize(bytes))),
                         element("p", { class: "times" }), entry.progress);
    results.prepend(entry.node);
    cards.set(id, entry);
    return entry;
}

// A card removed takes its URLs with it, and its conversion stops if it still runs.
function forget(entry) {
    if (!entry.node.dataset.done) worker.postMessage({ type: "cancel", id: entry.id });
    cards.delete(entry.id);
    revokeUrls(entry);
    entry.node.remove();
    entry.end();
    showControls();
}

// The library's error codes, in the page's words: what to do names the page's own controls.
const because = {
    2: "it is not a GIF file",
    3: "the file ends too soon",
    4: "it holds no complete image",
    5: "its image data is damaged",
    6: "it holds a block lumivert does not convert",
    7: "it would take the GIF's own name",
    8: "it is over the pixel limit",
    9: "it was cancelled",
    10: "it is too large for the browser's memory (a page has 2 GB at most)",
    11: "of an internal error of lumivert",
};

function advice(messages) {
    const salvage = messages.match(/use option -r to recover (.*)/);
    if (salvage) return ` Tick “salvage damaged GIFs” to recover ${salvage[1]}.`;
    if (/use option -t/.test(messages)) return " Tick “skip plain text” to convert it without its text.";
    return "";
}

function count(number, one, many) {
    return `${number} ${number === 1 ? one : many}`;
}

// What one step made, and what it could not make and why, in plain words.
function account(entry, message) {
    const files = (number) => count(number, "PNG file", "PNG files");
    if (message.ok) {
        entry.made.push(message.kind === "apng" ? "an animated PNG" : files(message.images.length));
        return;
    }
    if (message.images.length > 0) entry.made.push(files(message.images.length));
    const what = message.kind === "apng" ? "The animated PNG" : message.images.length > 0 ? "The PNG files after them" : "The PNG files";
    entry.problems.push(`${what} could not be made: ${because[message.code] ?? message.reason}.${advice(message.messages)}`);
}

// A few outputs at a time, each batch a task of its own: every file shown costs a blob and its
// URL, which the browser registers away from the page, and hundreds of them at once would hold
// the main thread for a noticeable while.
const batch = 4;
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

async function show(entry, message) {
    const images = entry.node.querySelector(".images");
    for (let first = 0; first < message.images.length; first += batch) {
        await nextTask();
        if (!cards.has(entry.id)) return;
        message.images.slice(first, first + batch).forEach((image, offset) => {
            const blob = new Blob([image.png], { type: "image/png" });
            entry.outputs.push({ name: image.name, blob });
            const size = sizeText(image.png.length, entry.file.size);
            if (message.kind === "apng" || first + offset < shownFrames) {
                const shown = figure(entry, image.name, blob, size, pngSize(image.png));
                if (message.kind === "apng") shown.classList.add("apng");
                images.append(shown);
                return;
            }
            // Past the first frames, only their links: the animated PNG shows them all.
            let more = entry.node.querySelector(".more");
            if (!more) {
                more = element("p", { class: "more" });
                images.after(more);
            }
            const link = element("a", { href: objectUrl(entry, blob), download: image.name,
                                        class: "download", title: `${image.name}, ${size}`, text: image.name });
            more.append(link, " ");
        });
    }
    if (message.messages) entry.messages.push(message.messages);
    // A failure's time says nothing anyone needs.
    if (message.ok) {
        const label = message.kind === "apng" ? "animated PNG" : "PNG files";
        entry.node.querySelector(".times").append(
            element("span", { class: `time-${message.kind}`, "data-ms": message.milliseconds.toFixed(1),
                              text: `${label} in ${Math.round(message.milliseconds)} ms. ` }));
    }
    let pre = entry.node.querySelector("pre.messages");
    if (!pre) {
        pre = element("pre", { class: "messages" });
        entry.node.append(element("details", {}, element("summary", { text: "what lumivert says" }), pre));
    }
    pre.textContent = entry.messages.join("");
    account(entry, message);
    if (!message.ok) {
        // Nothing made at all is a failure; PNG files without their animation are a partial success.
        const failed = entry.outputs.length === 0;
        entry.node.classList.add(failed ? "failed" : "partial");
        pre.parentElement.open = true;
        entry.node.querySelector("h2").textContent = `${entry.file.name}: ${failed ? "not converted" : "partly converted"}`;
    }
}

function finish(entry) {
    entry.progress.remove();
    entry.node.dataset.done = "1";
    entry.end();
    const made = entry.made.length > 0 ? [`Made ${entry.made.join(" and ")}.`] : [];
    const summary = made.concat(entry.problems).join(" ");
    entry.node.querySelector(".summary").textContent = summary;
    status.textContent = `${entry.file.name}: ${summary}`;
    showControls();
}

// Messages are handled in order, each after the one before has been shown.
let shownSoFar = Promise.resolve();
worker.onmessage = ({ data }) => {
    shownSoFar = shownSoFar.then(() => handle(data));
};

async function handle(data) {
    if (data.type === "ready") {
        document.getElementById("engine").textContent =
            `${data.version}, ${data.threads === 1 ? "one thread" : `${data.threads} threads`}`;
        document.body.dataset.ready = "1";
        return;
    }
    if (data.type === "all") {
        const link = document.getElementById("all-zip");
        forgetAllZip();
        allZipUrl = URL.createObjectURL(new Blob([data.zip], { type: "application/zip" }));
        liveUrls.add(allZipUrl);
        document.body.dataset.liveUrls = liveUrls.size;
        link.href = allZipUrl;
        link.click();
        return;
    }
    const entry = cards.get(data.id);
    // A card removed while its file converted.
    if (!entry) return;
    if (data.type === "info") {
        const { info } = data;
        if (info.error !== 2) {
            const images = `${info.images.length} image${info.images.length === 1 ? "" : "s"}`;
            // The animated PNG's words for how often it plays: a loop count of N repeats the
            // animation N times after the first play, 0 forever, none plays it once.
            const plays = info.loopCount === 0 ? "loops forever"
                : info.loopCount > 0 ? `plays ${info.loopCount + 1} times` : "plays once";
            const loop = info.images.length > 1 ? `, ${plays}` : "";
            entry.node.querySelector(".heading").after(
                element("p", { class: "info", text: `GIF${info.version}, ${info.width}x${info.height}, ${images}${loop}` }));
        }
    } else if (data.type === "progress") {
        entry.progress.max = data.total;
        entry.progress.value = data.done;
        entry.progress.title = `${data.step}: image ${data.image}, row ${data.done} of ${data.total}`;
    } else if (data.type === "result") {
        await show(entry, data);
    } else if (data.type === "zip") {
        const link = element("a", { href: objectUrl(entry, new Blob([data.zip], { type: "application/zip" })),
                                    download: data.name, class: "zip", text: `all files as ${data.name}` });
        entry.node.querySelector(".summary").after(element("p", {}, link));
    } else if (data.type === "done") {
        finish(entry);
    }
}

function options() {
    const checked = (id) => document.getElementById(id).checked;
    return { interlace: checked("interlace"), histogram: checked("histogram"),
             salvage: checked("salvage"), software: checked("software"),
             skipPlainText: checked("skipPlainText") };
}

async function add(files) {
    for (const file of files) {
        const bytes = new Uint8Array(await file.arrayBuffer());
        const entry = card(file, bytes);
        worker.postMessage({ type: "convert", id: entry.id, name: file.name, bytes, options: options() }, [bytes.buffer]);
    }
    showControls();
}

// The last "download all" zip, kept until the next one or a clear.
let allZipUrl = null;

function forgetAllZip() {
    if (allZipUrl === null) return;
    URL.revokeObjectURL(allZipUrl);
    liveUrls.delete(allZipUrl);
    document.body.dataset.liveUrls = liveUrls.size;
    document.getElementById("all-zip").removeAttribute("href");
    allZipUrl = null;
}

function clear() {
    for (const entry of [...cards.values()]) forget(entry);
    forgetAllZip();
}

// "download all" is there while there is something to download, "clear" while there are cards.
function showControls() {
    const done = [...cards.values()].filter((entry) => entry.node.dataset.done);
    document.getElementById("zip-all").hidden = !done.some((entry) => entry.outputs.length > 0);
    document.getElementById("clear").hidden = cards.size === 0;
}

// One zip of every card's outputs, each GIF's in a folder of its own named after it.
async function downloadAll() {
    const folders = [];
    const taken = new Set();
    for (const entry of [...cards.values()].filter((entry) => entry.outputs.length > 0)) {
        let folder = entry.file.name;
        for (let copy = 2; taken.has(folder); ++copy) folder = `${entry.file.name} (${copy})`;
        taken.add(folder);
        const files = [];
        for (const { name, blob } of entry.outputs) files.push([name, new Uint8Array(await blob.arrayBuffer())]);
        folders.push({ folder, files });
    }
    worker.postMessage({ type: "zip", folders }, folders.flatMap(({ files }) => files.map(([, bytes]) => bytes.buffer)));
}

const input = document.getElementById("files");
input.addEventListener("change", () => {
    add([...input.files]);
    input.value = "";
});
document.getElementById("clear").addEventListener("click", clear);
document.getElementById("zip-all").addEventListener("click", downloadAll);
// An option applies to the files shown too: they convert again, in the order they came.
for (const box of document.querySelectorAll("#controls input[type=checkbox]")) {
    box.addEventListener("change", () => {
        const files = [...cards.values()].map((entry) => entry.file);
        clear();
        add(files);
    });
}
document.addEventListener("dragover", (event) => {
    event.preventDefault();
    document.body.classList.add("dragging");
});
document.addEventListener("dragleave", () => document.body.classList.remove("dragging"));
document.addEventListener("drop", (event) => {
    event.preventDefault();
    document.body.classList.remove("dragging");
    add([...event.dataTransfer.files]);
});
