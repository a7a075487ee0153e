// The page's figures in headless chromium: the time to the PNG files of each GIF named, on one
// thread and on eight (the page cross-origin isolated), the best of a few runs; the longest task
// of the main thread meanwhile; and the size of the page's wasm and JavaScript, gzipped.
// Usage: node js/bench/page.mjs GIF... (after scripts/build-wasm.sh)
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

import { convertInPage, openPage, servePage, startBrowser } from "../test/browser.mjs";

const root = fileURLToPath(new URL("../..", import.meta.url));
const web = join(root, "build-wasm/web");
const runs = 3;

function filesUnder(folder) {
    return readdirSync(folder).flatMap((name) => {
        const path = join(folder, name);
        return statSync(path).isDirectory() ? filesUnder(path) : [path];
    });
}

const served = filesUnder(web).filter((path) => /\.(m?js|wasm)$/.test(path) && !path.endsWith("package.json"));
const single = served.filter((path) => !path.includes("lumivert-mt"));
const threaded = served.filter((path) => !/lumivert\.(mjs|wasm)$/.test(path));
const gzipped = (paths) => paths.reduce((sum, path) => sum + gzipSync(readFileSync(path), { level: 9 }).length, 0);
console.log(`wasm + JavaScript gzipped: ${(gzipped(single) / 1024).toFixed(0)} KB on one thread, ` +
            `${(gzipped(threaded) / 1024).toFixed(0)} KB with threads`);

const server = await servePage(root);
const chromium = await startBrowser();
try {
    for (const gif of process.argv.slice(2)) {
        for (const query of ["?threads=1", ""]) {
            let best = Infinity;
            let longest = 0;
            for (let run = 0; run < runs; ++run) {
                const page = await openPage(chromium.browser, server.url + query);
                const start = await convertInPage(page, [gif], 600000);
                const times = await page.$eval(`section.result .times`, (p) =>
                    Object.fromEntries([...p.querySelectorAll("span")].map((s) => [s.className, Number(s.dataset.ms)])));
                best = Math.min(best, times["time-png"]);
                longest = Math.max(longest, await page.evaluate((start) =>
                    Math.max(0, ...window.longTasks.filter((t) => t.start >= start).map((t) => t.duration)), start));
                await page.close();
            }
            const threads = query ? "1 thread" : "8 threads";
            console.log(`${gif}: ${threads}: PNG files in ${best.toFixed(0)} ms; longest main-thread task ${longest.toFixed(0)} ms`);
        }
    }
} finally {
    await chromium.close();
    server.stop();
}
