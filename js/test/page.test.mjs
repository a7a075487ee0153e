// The page in a real browser: fixtures put into its file input come out as the programs' files,
// a broken file shows the program's message and the next file still converts, the animated PNG
// plays, the zip holds every file, and the page shows a long animation's files a few at a time.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { readFileSync, writeFileSync } from "node:fs";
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

const outputsOf = (name) => ({ ...native("lumivert", "p", name).files, ...native("lumivert-apng", "p", name).files });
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
