// The browser's memory while the page converts each GIF named: the peak of the memory of every
// process of the browser, read from /proc every 20 ms, against the same sum just before the file
// goes in. Both the sum of their RSS (shared pages counted once per process: an upper bound) and
// of their PSS (shared pages split between their processes) are shown. One fresh page a file, on
// eight threads, in a fresh browser.
// Usage: node js/bench/page_memory.mjs GIF... (after scripts/build-wasm.sh; Linux only)
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";

import { convertInPage, openPage, servePage, startBrowser } from "../test/browser.mjs";

const root = fileURLToPath(new URL("../..", import.meta.url));

function childrenOf() {
    const children = new Map();
    for (const name of readdirSync("/proc")) {
        if (!/^\d+$/.test(name)) continue;
        try {
            const stat = readFileSync(`/proc/${name}/stat`, "utf8");
            const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
            if (!children.has(parent)) children.set(parent, []);
            children.get(parent).push(Number(name));
        } catch {
            // The process ended while it was read.
        }
    }
    return children;
}

function memoryOf(pid) {
    try {
        const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
        const field = (name) => Number(rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m"))?.[1] ?? 0) * 1024;
        return { rss: field("Rss"), pss: field("Pss") };
    } catch {
        return { rss: 0, pss: 0 };
    }
}

function treeResident(top) {
    const children = childrenOf();
    const sum = { rss: 0, pss: 0 };
    for (const pending = [top]; pending.length > 0;) {
        const pid = pending.pop();
        const memory = memoryOf(pid);
        sum.rss += memory.rss;
        sum.pss += memory.pss;
        pending.push(...(children.get(pid) ?? []));
    }
    return sum;
}

const mib = (bytes) => `${(bytes / 1048576).toFixed(0)} MiB`;
const server = await servePage(root);
try {
    for (const gif of process.argv.slice(2)) {
        // A browser of its own for each file: what a closed page held may linger in the next one's.
        const chromium = await startBrowser();
        try {
            const top = chromium.browser.process().pid;
            const page = await openPage(chromium.browser, server.url);
            const before = treeResident(top);
            const peak = { ...before };
            const sample = () => {
                const now = treeResident(top);
                peak.rss = Math.max(peak.rss, now.rss);
                peak.pss = Math.max(peak.pss, now.pss);
            };
            const poll = setInterval(sample, 20);
            await convertInPage(page, [gif]);
            clearInterval(poll);
            sample();
            for (const kind of ["rss", "pss"]) {
                console.log(`${gif}: browser ${kind.toUpperCase()} ${mib(before[kind])} before, ` +
                            `peak ${mib(peak[kind])} (+${mib(peak[kind] - before[kind])})`);
            }
        } finally {
            await chromium.close();
        }
    }
} finally {
    server.stop();
}
