// The page: files in, a worker converting them, each result shown as it arrives.
const workerUrl = new URL("worker.js", import.meta.url);
workerUrl.search = location.search;
const worker = new Worker(workerUrl, { type: "module" });
const results = document.getElementById("results");
const shownFrames = 24;
let nextId = 0;
const cards = new Map();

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

function figure(name, blob, caption) {
    const url = URL.createObjectURL(blob);
    const link = element("a", { href: url, download: name, class: "download", text: name });
    return element("figure", {}, element("img", { src: url, alt: name }),
                   element("figcaption", {}, link, ` ${caption}`));
}

// The GIF itself is shown without a link: the user has it, and its name may be that of one of
// its outputs (a GIF named pic.png), which no two links may share.
function original(file) {
    const url = URL.createObjectURL(file);
    return element("figure", { class: "gif" }, element("img", { src: url, alt: file.name }),
                   element("figcaption", { text: `${file.name} ${sizeText(file.size, 0)}` }));
}

function card(file) {
    const id = nextId++;
    const progress = element("progress", { "aria-label": `converting ${file.name}` });
    const node = element("section", { class: "result", "data-name": file.name },
                         element("h2", { text: file.name }),
                         element("div", { class: "images" }, original(file)),
                         element("p", { class: "times" }), progress);
    results.prepend(node);
    cards.set(id, { node, file, progress, messages: [] });
    return id;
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
        message.images.slice(first, first + batch).forEach((image, offset) => {
            const blob = new Blob([image.png], { type: "image/png" });
            const size = sizeText(image.png.length, entry.file.size);
            if (message.kind === "apng" || first + offset < shownFrames) {
                const shown = figure(image.name, blob, size);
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
            const link = element("a", { href: URL.createObjectURL(blob), download: image.name,
                                        class: "download", title: size, text: image.name });
            more.append(link, " ");
        });
    }
    if (message.messages) entry.messages.push(message.messages);
    const label = message.kind === "apng" ? "animated PNG" : "PNG files";
    entry.node.querySelector(".times").append(
        element("span", { class: `time-${message.kind}`, "data-ms": message.milliseconds.toFixed(1),
                          text: `${label} in ${Math.round(message.milliseconds)} ms. ` }));
    let pre = entry.node.querySelector("pre.messages");
    if (!pre) {
        pre = element("pre", { class: "messages" });
        entry.node.append(pre);
    }
    pre.textContent = entry.messages.join("");
    if (!message.ok) {
        entry.node.classList.add("failed");
        entry.node.querySelector("h2").textContent = `${entry.file.name}: not converted`;
    }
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
    const entry = cards.get(data.id);
    if (data.type === "info") {
        const { info } = data;
        if (info.error !== 2) {
            const images = `${info.images.length} image${info.images.length === 1 ? "" : "s"}`;
            // The animated PNG's words for how often it plays: a loop count of N repeats the
            // animation N times after the first play, 0 forever, none plays it once.
            const plays = info.loopCount === 0 ? "loops forever"
                : info.loopCount > 0 ? `plays ${info.loopCount + 1} times` : "plays once";
            const loop = info.images.length > 1 ? `, ${plays}` : "";
            entry.node.querySelector("h2").after(
                element("p", { class: "info", text: `GIF${info.version}, ${info.width}x${info.height}, ${images}${loop}` }));
        }
    } else if (data.type === "progress") {
        entry.progress.max = data.total;
        entry.progress.value = data.done;
        entry.progress.title = `${data.step}: image ${data.image}, row ${data.done} of ${data.total}`;
    } else if (data.type === "result") {
        await show(entry, data);
    } else if (data.type === "zip") {
        const link = element("a", { href: URL.createObjectURL(new Blob([data.zip])),
                                    download: data.name, class: "zip",
                                    text: `all files as ${data.name}` });
        entry.node.querySelector("h2").after(element("p", {}, link));
    } else if (data.type === "done") {
        entry.progress.remove();
        entry.node.dataset.done = "1";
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
        const id = card(file);
        const bytes = new Uint8Array(await file.arrayBuffer());
        worker.postMessage({ id, name: file.name, bytes, options: options() }, [bytes.buffer]);
    }
}

const input = document.getElementById("files");
input.addEventListener("change", () => {
    add([...input.files]);
    input.value = "";
});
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
