// Debian's chromium, headless and driven by puppeteer-core, on the page served by
// scripts/serve-web.sh: never a browser of puppeteer's own, never the network.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

export async function servePage(root) {
    const server = spawn(join(root, "scripts/serve-web.sh"), ["0"], { stdio: ["ignore", "pipe", "inherit"] });
    const url = await new Promise((resolve, reject) => {
        let seen = "";
        server.stdout.on("data", (chunk) => {
            seen += chunk;
            const found = seen.match(/serving (http:\S+)/);
            if (found) resolve(found[1]);
        });
        server.on("exit", (code) => reject(new Error(`serve-web.sh ended with ${code}`)));
    });
    return { url, stop: () => server.kill() };
}

export async function startBrowser() {
    const profile = mkdtempSync(join(tmpdir(), "lumivert-chromium-"));
    const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  `--user-data-dir=${profile}`];
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    // No limit on the start nor on any call to the browser: on a busy machine they only take longer.
    const browser = await puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true,
                                             args, ignoreDefaultArgs: ["--user-data-dir"],
                                             timeout: 0, protocolTimeout: 0 });
    return {
        browser,
        close: async () => {
            await browser.close();
            rmSync(profile, { recursive: true, force: true });
        },
    };
}

// A fresh page that records every long task of its main thread from the start, for the
// benchmark of the page. Its waits have no limit unless one is given: a slow or busy machine is
// no fault, and a test's own timeout ends a wait that never ends.
export async function openPage(browser, url) {
    const page = await browser.newPage();
    page.setDefaultTimeout(0);
    await page.evaluateOnNewDocument(() => {
        window.longTasks = [];
        new PerformanceObserver((list) => {
            for (const task of list.getEntries()) window.longTasks.push({ start: task.startTime, duration: task.duration });
        }).observe({ type: "longtask", buffered: true });
    });
    await page.goto(url);
    await page.waitForSelector("body[data-ready]");
    return page;
}

// Puts the files into the page's file input and waits until every one is converted. The page's
// clock when the files went in.
export async function convertInPage(page, paths, timeout = 0) {
    const before = await page.evaluate(() => document.querySelectorAll("section.result").length);
    const start = await page.evaluate(() => performance.now());
    const input = await page.$("#files");
    await input.uploadFile(...paths);
    await page.waitForFunction(
        (count) => document.querySelectorAll("section.result[data-done]").length === count,
        { timeout, polling: 50 }, before + paths.length);
    return start;
}

// What a section shows: its download links' names and bytes (and every link's name, the zip's
// included), its messages, whether it failed.
export async function shown(page, name) {
    const found = await page.evaluate(async (name) => {
        const section = [...document.querySelectorAll("section.result")].find((s) => s.dataset.name === name);
        const bytesOf = async (url) => {
            const data = new Uint8Array(await (await fetch(url)).arrayBuffer());
            let text = "";
            for (let at = 0; at < data.length; at += 32768) text += String.fromCharCode(...data.subarray(at, at + 32768));
            return btoa(text);
        };
        const links = [...section.querySelectorAll("a.download")];
        const files = {};
        for (const link of links) files[link.download] = await bytesOf(link.href);
        const names = [...section.querySelectorAll("a[download]")].map((link) => link.download);
        const zip = section.querySelector("a.zip");
        return {
            files,
            names,
            zip: zip ? { name: zip.download, bytes: await bytesOf(zip.href) } : null,
            messages: section.querySelector("pre.messages")?.textContent ?? "",
            failed: section.classList.contains("failed"),
            times: Object.fromEntries([...section.querySelectorAll(".times span")].map((s) => [s.className, Number(s.dataset.ms)])),
        };
    }, name);
    for (const key of Object.keys(found.files)) found.files[key] = Buffer.from(found.files[key], "base64");
    if (found.zip) found.zip.bytes = Buffer.from(found.zip.bytes, "base64");
    return found;
}
