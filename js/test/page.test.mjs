// The page in a real browser: fixtures put into its file input come out as the programs' files,
// a broken file shows the program's message and the next file still converts, the animated PNG
// plays, the zip holds every file, and the page shows a long animation's files a few at a time.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:http";
import { extname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { unzipSync } from "fflate";

import { convertInPage, openPage, servePage, shown, startBrowser } from "./browser.mjs";
import { fixture, fixtures, native, wasmBuild } from "./native.mjs";

const root = fileURLToPath(new URL("../..", import.meta.url));
let server;
let chromium;

before(async () => {
    server = await servePage(root);
    chromium = await startBrowser();
});

after(async () => {
    await chromium?.close();
    server?.stop();
});

// Any static server, without the isolation headers: the page converts on one thread.
function servePlainly(folder) {
    const types = { ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript",
                    ".css": "text/css", ".wasm": "application/wasm" };
    const server = createServer((request, response) => {
        const path = join(folder, new URL(request.url, "http://x").pathname.replace(/\/$/, "/index.html"));
        try {
            const body = readFileSync(path);
            response.writeHead(200, { "Content-Type": types[extname(path)] ?? "application/octet-stream" });
            response.end(body);
        } catch {
            response.writeHead(404).end();
        }
    });
    return new Promise((resolve) => server.listen(0, "127.0.0.1", () =>
        resolve({ url: `http://127.0.0.1:${server.address().port}/`, stop: () => server.close() })));
}

const outputsOf = (name, bytes = fixture(name)) => ({ ...native("lumivert", "p", name, bytes).files,
                                                      ...native("lumivert-apng", "p", name, bytes).files });
const threadsText = (count) => (count === 1 ? "one thread" : `${count} threads`);
// The waits in the page have no limits of their own: only a test that never ends is a fault.
const hang = { timeout: 15 * 60 * 1000 };

// By default one thread for each core the browser reports, which follows the CPUs the process
// may run on, up to 8; a pool size asked for in the address, whatever the machine.
const pools = [
    { query: "", threads: (cores) => Math.max(1, Math.min(8, cores || 1)) },
    { query: "?threads=3", threads: () => 3 },
    { query: "?threads=1", threads: () => 1 },
];
for (const { query, threads } of pools) {
    test(`the programs' files, messages and zip in the page at '${query}'`, hang, async () => {
        const page = await openPage(chromium.browser, server.url + query);
        assert.equal(await page.evaluate(() => crossOriginIsolated), true);
        const expected = threadsText(threads(await page.evaluate(() => navigator.hardwareConcurrency)));
        assert.match(await page.$eval("#engine", (e) => e.textContent), new RegExp(`, ${expected}$`));
        // The broken file comes second: the files after it still convert.
        const names = ["photo.gif", "not-a-gif.gif", "animation.gif"];
        await convertInPage(page, names.map((name) => join(fixtures, name)));
        for (const name of ["photo.gif", "animation.gif"]) {
            const expected = outputsOf(name);
            const got = await shown(page, name);
            assert.equal(got.failed, false, name);
            assert.deepEqual(got.files, expected, name);
            assert.equal(got.zip.name, name.replace(/\.gif$/, ".zip"));
            assert.deepEqual(Object.fromEntries(Object.entries(unzipSync(got.zip.bytes)).map(([k, v]) => [k, Buffer.from(v)])),
                             expected, name);
            assert.equal(got.messages, native("lumivert", "p", name).messages + native("lumivert-apng", "p", name).messages);
        }
        const broken = await shown(page, "not-a-gif.gif");
        assert.equal(broken.failed, true);
        assert.equal(broken.messages, native("lumivert", "p", "not-a-gif.gif").messages);
        assert.deepEqual(broken.files, {});
        await page.close();
    });
}

test("a page that is not cross-origin isolated converts on one thread, and takes dropped files", hang, async () => {
    const plain = await servePlainly(join(wasmBuild, "web"));
    try {
        const page = await openPage(chromium.browser, plain.url);
        assert.equal(await page.evaluate(() => crossOriginIsolated), false);
        assert.match(await page.$eval("#engine", (e) => e.textContent), /one thread$/);
        // Dropped onto the page this time, not picked.
        const gif = [...fixture("animation.gif")];
        await page.evaluate((gif) => {
            const files = new DataTransfer();
            files.items.add(new File([new Uint8Array(gif)], "animation.gif", { type: "image/gif" }));
            document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: files, bubbles: true, cancelable: true }));
        }, gif);
        await page.waitForSelector("section.result[data-done]");
        assert.deepEqual((await shown(page, "animation.gif")).files, outputsOf("animation.gif"));
        await page.close();
    } finally {
        plain.stop();
    }
});

test("a long animation: every frame, the animated PNG plays, the files shown a few at a time", hang, async () => {
    const page = await openPage(chromium.browser, server.url);
    // A task of the test's own, posted again each time it runs, sees what the page's tasks did
    // between two of its turns: a page that showed hundreds of files in one task would hold the
    // main thread for all of that time, however fast the machine.
    await page.evaluate(() => {
        const links = document.getElementsByClassName("download");
        const turns = new MessageChannel();
        let seen = links.length;
        window.mostAtOnce = 0;
        turns.port1.onmessage = () => {
            window.mostAtOnce = Math.max(window.mostAtOnce, links.length - seen);
            seen = links.length;
            if (!window.doneLooking) turns.port2.postMessage(0);
        };
        turns.port2.postMessage(0);
    });
    await convertInPage(page, [join(fixtures, "frames-240.gif")]);
    const mostAtOnce = await page.evaluate(() => {
        window.doneLooking = true;
        return window.mostAtOnce;
    });
    assert.ok(mostAtOnce > 0 && mostAtOnce <= 8, `${mostAtOnce} files shown in one task`);
    const got = await shown(page, "frames-240.gif");
    assert.deepEqual(got.files, outputsOf("frames-240.gif"));
    // The playing animated PNG looks different some frames on. Browsers play only the images in
    // view.
    const apng = await page.$("figure.apng img");
    await apng.scrollIntoView();
    await page.waitForFunction(() => document.querySelector("figure.apng img").complete);
    // Looks are taken until one differs, for as long as the browser takes to get there.
    const first = await apng.screenshot();
    while (Buffer.compare(await apng.screenshot(), first) === 0);
    await page.$eval("section.result", (section) => section.scrollIntoView());
    writeFileSync(join(wasmBuild, "page.png"), await page.screenshot());
    await page.close();
});

// The two-image animation with its NETSCAPE2.0 extension replaced by extensions of these loop
// counts, in this order.
function withLoops(counts) {
    const gif = fixture("animation.gif");
    const at = gif.indexOf("NETSCAPE2.0") - 3;
    const extensions = counts.map((count) => Buffer.concat([Buffer.from([0x21, 0xff, 11]), Buffer.from("NETSCAPE2.0"),
                                                            Buffer.from([3, 1, count & 255, count >> 8, 0])]));
    return Buffer.concat([gif.subarray(0, at), ...extensions, gif.subarray(at + 19)]);
}

async function playsShown(cases) {
    const folder = mkdtempSync(join(tmpdir(), "lumivert-loops-"));
    const page = await openPage(chromium.browser, server.url);
    const names = cases.map((counts) => `loops-${counts.join("-") || "none"}.gif`);
    names.forEach((name, index) => writeFileSync(join(folder, name), withLoops(cases[index])));
    await convertInPage(page, names.map((name) => join(folder, name)));
    for (const [index, name] of names.entries()) {
        const card = await page.$eval(`section.result[data-name="${name}"] .info`, (info) => info.textContent);
        const summary = native("lumivert-apng", "p", name, withLoops(cases[index])).messages;
        const words = /, (loops forever|plays once|plays \d+ times)$/;
        assert.equal(card.match(words)?.[1], summary.trimEnd().match(words)?.[1], name);
    }
    await page.close();
}

// A GIF of one colour as large as asked, its image data the shortest LZW that needs no wider
// codes: a clear code, a zero, and the two-zero code it has just defined, over and over.
function plainGif(width, height) {
    const codes = [];
    for (let left = width * height; left > 0; left -= 3) codes.push(4, 0, 6);
    codes.push(5);
    const data = [];
    let bits = 0;
    let held = 0;
    for (const code of codes) {
        held |= code << bits;
        for (bits += 3; bits >= 8; bits -= 8, held >>= 8) data.push(held & 0xff);
    }
    if (bits > 0) data.push(held & 0xff);
    const blocks = [];
    for (let at = 0; at < data.length; at += 255) blocks.push(Math.min(255, data.length - at), ...data.slice(at, at + 255));
    const word = (value) => [value & 0xff, value >> 8];
    return Buffer.from([..."GIF89a"].map((c) => c.charCodeAt(0)).concat(
        word(width), word(height), 0x80, 0, 0, 0x20, 0x60, 0xa0, 0xff, 0xff, 0xff,
        0x2c, 0, 0, 0, 0, word(width), word(height), 0, 2, blocks, 0, 0x3b).flat());
}

test("a large image's previews are stills at the size shown, its files whole", hang, async () => {
    const folder = mkdtempSync(join(tmpdir(), "lumivert-large-"));
    const gif = join(folder, "large.gif");
    writeFileSync(gif, plainGif(2100, 2000));
    const page = await openPage(chromium.browser, server.url);
    await convertInPage(page, [gif]);
    const got = await shown(page, "large.gif");
    assert.deepEqual(got.files, outputsOf("large.gif", readFileSync(gif)));
    // Every still is drawn once its turn comes: the GIF's, the PNG's and the animated PNG's.
    await page.waitForFunction(() => [...document.querySelectorAll("canvas.still")].every((canvas) =>
        canvas.getContext("2d").getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data[3] === 255));
    const previews = await page.$$eval("section.result figure", (figures) => figures.map((figure) => {
        const canvas = figure.querySelector("canvas.still");
        const pixel = canvas && [...canvas.getContext("2d").getImageData(0, 0, 1, 1).data];
        return { image: figure.querySelector("img") !== null, size: canvas && `${canvas.width}x${canvas.height}`, pixel };
    }));
    assert.deepEqual(previews, Array(3).fill({ image: false, size: "302x288", pixel: [0x20, 0x60, 0xa0, 255] }));
    await page.close();
});

test("the card says how often the animated PNG plays, in its words", hang, async () => {
    await playsShown([[], [0], [1], [2], [65535]]);
});

test("of several loop extensions the last counts, on the card as in the animated PNG", hang, async () => {
    await playsShown([[49, 40], [0, 3], [3, 0]]);
});

test("the programs' names and refusals: one name per file, the zip named as the outputs", hang, async () => {
    const folder = mkdtempSync(join(tmpdir(), "lumivert-names-"));
    const zips = { "clip.apng": "clip.zip", "pic.png": "pic.zip", "x_gif": "x.zip", "a.b.c": "a.b.zip" };
    const gif = fixture("animation.gif");
    for (const name of Object.keys(zips)) writeFileSync(join(folder, name), gif);
    const page = await openPage(chromium.browser, server.url);
    await convertInPage(page, Object.keys(zips).map((name) => join(folder, name)));
    for (const [name, zip] of Object.entries(zips)) {
        const frames = native("lumivert", "p", name, gif);
        const animation = native("lumivert-apng", "p", name, gif);
        const got = await shown(page, name);
        assert.deepEqual(got.files, { ...frames.files, ...animation.files }, name);
        assert.equal(got.messages, frames.messages + animation.messages, name);
        assert.equal(got.zip.name, zip);
        assert.equal(new Set(got.names).size, got.names.length, `${name}: ${got.names}`);
    }
    await page.close();
});

test("a card in plain words: partly converted, failed without a time, announced; long names whole in a title", hang, async () => {
    const folder = mkdtempSync(join(tmpdir(), "lumivert-cards-"));
    const long = `${"a very long name of an animation ".repeat(4).trim()}.gif`;
    const gifs = { "clip.apng": fixture("animation.gif"), "notes.gif": Buffer.from("some notes, not a GIF\n"),
                   "lzw-faults.gif": fixture("lzw-faults.gif"), [long]: fixture("animation.gif") };
    for (const [name, bytes] of Object.entries(gifs)) writeFileSync(join(folder, name), bytes);
    const page = await openPage(chromium.browser, server.url);
    await convertInPage(page, Object.keys(gifs).map((name) => join(folder, name)));
    const cards = await page.$$eval("section.result", (sections) => Object.fromEntries(sections.map((s) => [s.dataset.name, {
        state: s.classList.contains("failed") ? "failed" : s.classList.contains("partial") ? "partial" : "converted",
        summary: s.querySelector(".summary").textContent,
        times: s.querySelectorAll(".times span").length,
        titles: [s.querySelector("h2"), ...s.querySelectorAll("figcaption, figcaption a")].map((e) => e.title),
    }])));
    assert.equal(cards["clip.apng"].state, "partial");
    assert.match(cards["clip.apng"].summary, /^Made 2 PNG files\. The animated PNG could not be made: it would take the GIF's own name\.$/);
    assert.equal(cards["clip.apng"].times, 1);
    assert.equal(cards["notes.gif"].state, "failed");
    assert.equal(cards["notes.gif"].times, 0);
    assert.equal(cards["notes.gif"].summary, "The PNG files could not be made: it is not a GIF file.");
    // The page's own words for what the programs call -r, beside their exact messages.
    assert.match(native("lumivert", "p", "lzw-faults.gif").messages, /use option -r to recover partial data of a broken image\n/);
    assert.equal(cards["lzw-faults.gif"].summary, "The PNG files could not be made: its image data is damaged. " +
                 "Tick “salvage damaged GIFs” to recover partial data of a broken image.");
    assert.match(cards[long].summary, /^Made 2 PNG files and an animated PNG\.$/);
    assert.ok(cards[long].titles.slice(0, 2).every((title) => title === long), String(cards[long].titles));
    assert.ok(cards[long].titles.includes(long.replace(/\.gif$/, ".apng")));
    // The last file's result is announced.
    assert.equal(await page.$eval("#status", (s) => `${s.getAttribute("aria-live")} ${s.textContent}`),
                 `polite ${long}: ${cards[long].summary}`);
    await page.close();
});

test("an option change converts the files shown again; download all, remove and clear", hang, async () => {
    const page = await openPage(chromium.browser, server.url);
    // The zip "download all" makes is read from its link; the browser saves nothing.
    await (await page.createCDPSession()).send("Browser.setDownloadBehavior", { behavior: "deny" });
    const names = ["animation.gif", "photo.gif", "palette-2.gif"];
    await convertInPage(page, names.map((name) => join(fixtures, name)));
    await page.$$eval("section.result", (sections) => sections.forEach((s) => s.setAttribute("data-before", "")));
    await page.click("#interlace");
    await page.waitForFunction((count) => !document.querySelector("section[data-before]") &&
                               document.querySelectorAll("section.result[data-done]").length === count,
                               { polling: 50 }, names.length);
    const expected = Object.fromEntries(names.map((name) => [name, {
        ...native("lumivert", "pi", name).files, ...native("lumivert-apng", "p", name).files }]));
    for (const name of names) assert.deepEqual((await shown(page, name)).files, expected[name], name);
    assert.deepEqual(await page.$$eval("section.result", (s) => s.map((e) => e.dataset.name)), [...names].reverse());

    await page.click("#zip-all");
    await page.waitForSelector("#all-zip[href]");
    const zip = Buffer.from(await page.$eval("#all-zip", async (link) =>
        [...new Uint8Array(await (await fetch(link.href)).arrayBuffer())]));
    const files = Object.fromEntries(Object.entries(unzipSync(zip)).filter(([name]) => !name.endsWith("/"))
        .map(([name, data]) => [name, Buffer.from(data)]));
    assert.deepEqual(files, Object.fromEntries(names.flatMap((name) =>
        Object.entries(expected[name]).map(([file, data]) => [`${name}/${file}`, data]))));

    const live = () => page.evaluate(() => Number(document.body.dataset.liveUrls));
    // Each card's outputs and its GIF, and the zips.
    const perCard = Object.fromEntries(names.map((name) => [name, Object.keys(expected[name]).length + 2]));
    assert.equal(await live(), names.reduce((sum, name) => sum + perCard[name], 1));
    const photoUrls = await page.$$eval('section[data-name="photo.gif"] a.download', (links) => links.map((a) => a.href));
    await page.click('section[data-name="photo.gif"] button.remove');
    assert.equal(await live(), names.reduce((sum, name) => sum + perCard[name], 1) - perCard["photo.gif"]);
    assert.equal(await page.evaluate((url) => fetch(url).then(() => "read", () => "revoked"), photoUrls[0]), "revoked");
    await page.click("#clear");
    assert.equal(await live(), 0);
    assert.equal(await page.$$eval("section.result", (s) => s.length), 0);
    await page.close();
});

test("the package imported by a page leaves its main thread free, and an abort there rejects", hang, async () => {
    const page = await openPage(chromium.browser, server.url);
    const gif = [...fixture("frames-240.gif")];
    const got = await page.evaluate(async (gif) => {
        const lumivert = await import("./lumivert/lumivert.js");
        const bytes = new Uint8Array(gif);
        let ticks = 0;
        let reportsAfterATick = 0;
        const timer = setInterval(() => ++ticks, 0);
        const result = await lumivert.toApng(bytes, { name: "frames-240.gif", onProgress: () => void (reportsAfterATick += ticks > 0) });
        clearInterval(timer);
        const running = new AbortController();
        const aborted = await lumivert.convert(bytes, {
            signal: running.signal, onProgress: () => void running.abort(),
        }).then(() => "resolved", (error) => `${error.name} ${error.message} ${error.images.length === 0}`);
        return { ticks, reportsAfterATick, apng: [...result.images[0].png], aborted };
    }, gif);
    assert.ok(got.ticks > 0 && got.reportsAfterATick > 0, `${got.ticks} ticks, ${got.reportsAfterATick} reports after one`);
    assert.deepEqual(Buffer.from(got.apng), native("lumivert-apng", "p", "frames-240.gif").files["frames-240.apng"]);
    assert.equal(got.aborted, "AbortError lumivert: cancelled true");
    await page.close();
});

test("a page loaded once reloads and converts with its server gone", hang, async () => {
    const own = await servePage(root);
    const page = await openPage(chromium.browser, own.url);
    await page.evaluate(() => navigator.serviceWorker.ready);
    own.stop();
    await page.reload();
    await page.waitForSelector("body[data-ready]");
    assert.equal(await page.evaluate(() => crossOriginIsolated), true);
    await convertInPage(page, [join(fixtures, "animation.gif")]);
    assert.deepEqual((await shown(page, "animation.gif")).files, outputsOf("animation.gif"));
    await page.close();
});

test("the server gzips the page's files for a browser that asks", hang, async () => {
    const path = "lumivert/wasm/lumivert-mt.wasm";
    const file = readFileSync(join(wasmBuild, "web", path));
    for (const encoding of ["gzip, deflate", ""]) {
        const response = await fetch(server.url + path, { headers: { "accept-encoding": encoding } });
        assert.equal(response.headers.get("content-encoding") ?? "", encoding ? "gzip" : "");
        assert.equal(response.headers.get("content-type"), "application/wasm");
        // fetch undoes the gzip itself.
        assert.deepEqual(Buffer.from(await response.arrayBuffer()), file);
    }
});
