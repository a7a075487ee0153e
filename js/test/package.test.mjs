// The npm package in Node against the programs: every fixture, with the options that change the
// bytes, on one thread and on several, gives the same files, messages and status.
import assert from "node:assert/strict";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import { join } from "node:path";

import { mkdirSync, mkdtempSync, readFileSync, symlinkSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";

import { fixture, fixtureNames, fixtures, installedPackage, native } from "./native.mjs";

const installed = installedPackage();
const entry = pathToFileURL(join(installed, "lumivert.js")).href;
// Two instances of the package, each with its own module: one on a thread, one on eight.
const single = await import(`${entry}?single`);
const threaded = await import(`${entry}?threaded`);
single.setThreads(1);
threaded.setThreads(8);
// One conversion at a time each, so that a second call waits for the first.
single.setWorkers(1);
threaded.setWorkers(1);

const cases = [
    { program: "lumivert", letters: "p", options: {} },
    { program: "lumivert", letters: "pih", options: { interlace: true, histogram: true } },
    { program: "lumivert", letters: "prs", options: { salvage: true, software: false } },
    { program: "lumivert", letters: "pt", options: { skipPlainText: true } },
    { program: "lumivert-apng", letters: "p", options: {} },
    { program: "lumivert-apng", letters: "pr", options: { salvage: true } },
    { program: "lumivert", letters: "pi", long: ["--smallest"], options: { interlace: true, smallest: true } },
    { program: "lumivert-apng", letters: "p", long: ["--smallest"], options: { smallest: true } },
];

async function outcome(lumivert, program, name, options) {
    const run = program === "lumivert" ? lumivert.convert : lumivert.toApng;
    try {
        const result = await run(fixture(name), { ...options, name });
        return { status: result.status, images: result.images, messages: result.messages };
    } catch (error) {
        assert.ok(error instanceof Error);
        return { status: error.status, images: error.images ?? [], messages: error.messages };
    }
}

const filesOf = (images) => Object.fromEntries(images.map((image) => [image.name, Buffer.from(image.png)]));

test("the threads asked for", async () => {
    assert.equal(await single.threads(), 1);
    assert.equal(await threaded.threads(), 8);
    assert.match(await single.version(), /^lumivert \d/);
});

for (const { program, letters, long = [], options } of cases) {
    test(`every fixture as ${[program, `-${letters}`, ...long].join(" ")}`, async () => {
        for (const name of fixtureNames()) {
            const expected = native(program, letters, name, fixture(name), long);
            for (const lumivert of [single, threaded]) {
                const got = await outcome(lumivert, program, name, options);
                assert.equal(got.status, expected.status, name);
                assert.equal(got.messages, expected.messages, name);
                assert.deepEqual(filesOf(got.images), expected.files, name);
            }
        }
    });
}

test("standard input's names without a name, and a refusal carries the messages", async () => {
    const gif = fixture("animation.gif");
    const result = await single.convert(gif);
    assert.deepEqual(result.images.map((image) => image.name), ["noname.png", "noname.p01"]);
    assert.deepEqual((await single.toApng(gif.buffer.slice(gif.byteOffset))).images.map((i) => i.name),
                     ["noname.apng"]);
    await assert.rejects(single.convert(new TextEncoder().encode("GIF87")),
                         (error) => error.status === 1 && error.messages.includes("\n") &&
                                    error.message === error.messages.trimEnd());
    const shared = new Uint8Array(new SharedArrayBuffer(gif.length));
    shared.set(gif);
    assert.deepEqual((await single.convert(shared.buffer)).images, result.images);
    assert.throws(() => single.convert("pic.gif"), TypeError);
});

test("names as the programs give them, and the animation that would take its input's name refused", async () => {
    const gif = fixture("animation.gif");
    for (const name of ["clip.apng", "CLIP.APNG", "pic.png", "pic.p01", "x_gif", "X_GIF", "x.Gif", "a.b.c", "noext", ".apng"]) {
        for (const [program, run] of [["lumivert", single.convert], ["lumivert-apng", single.toApng]]) {
            const expected = native(program, "p", name, gif);
            const got = await run(gif, { name }).then((result) => result, (error) => error);
            assert.equal(got.status, expected.status, `${program} ${name}`);
            assert.equal(got.messages, expected.messages, `${program} ${name}`);
            assert.deepEqual(filesOf(got.images ?? []), expected.files, `${program} ${name}`);
            if (got.status !== 0) assert.ok(got.code === 7 && got.message === got.messages.trimEnd(), name);
        }
    }
});

test("a conversion leaves the event loop free: a timer fires while the worker still reports", async () => {
    let ticks = 0;
    let reportsAfterATick = 0;
    const timer = setInterval(() => ++ticks, 0);
    const result = await single.toApng(fixture("frames-240.gif"), {
        name: "frames-240.gif",
        onProgress: () => void (reportsAfterATick += ticks > 0),
    });
    clearInterval(timer);
    assert.ok(ticks > 0 && reportsAfterATick > 0, `${ticks} ticks, ${reportsAfterATick} reports after one`);
    assert.deepEqual(filesOf(result.images), native("lumivert-apng", "p", "frames-240.gif").files);
});

const isCancel = (error, images) =>
    error instanceof DOMException && error.name === "AbortError" && error.message === "lumivert: cancelled" &&
    error.code === 9 && error.status === 1 && images(error.images);

test("an abort, of a running call or of one waiting, rejects and leaves nothing; the next call is exact", async () => {
    // Without shared memory, as in a page that is not cross-origin isolated, an abort stops
    // the worker instead: the instance's workers start with its first call.
    // The first is stopped before its module is even loaded: the next gives the version.
    const unshared = await import(`${entry}?unshared`);
    const shared = globalThis.SharedArrayBuffer;
    delete globalThis.SharedArrayBuffer;
    const stopped = new AbortController();
    const early = unshared.convert(fixture("photo.gif"), { signal: stopped.signal });
    stopped.abort();
    const started = unshared.version();
    globalThis.SharedArrayBuffer = shared;
    await assert.rejects(early, (error) => isCancel(error, (images) => images.length === 0));
    assert.match(await started, /^lumivert \d/);
    for (const lumivert of [single, threaded, unshared]) {
        const running = new AbortController();
        const waiting = new AbortController();
        // Aborted at its first progress report, which always comes (the later ones come a
        // millisecond of work apart): as a stream that fails, the cancel leaves nothing, since
        // the images are handed over once the whole stream is read.
        const first = lumivert.convert(fixture("frames-240.gif"), {
            name: "frames-240.gif", signal: running.signal, onProgress: () => void running.abort(),
        });
        const reports = [];
        const second = lumivert.convert(fixture("photo.gif"), { signal: waiting.signal, onProgress: (p) => reports.push(p) });
        waiting.abort();
        await assert.rejects(second, (error) => isCancel(error, (images) => images.length === 0));
        assert.deepEqual(reports, []);
        await assert.rejects(first, (error) => isCancel(error, (images) => images.length === 0));
        const after = await lumivert.convert(fixture("photo.gif"), { name: "photo.gif" });
        assert.deepEqual(filesOf(after.images), native("lumivert", "p", "photo.gif").files);
    }
});

test("calls at once on a pool of three give the programs' files, and a short one does not wait for a long one", async () => {
    const pool = await import(`${entry}?pool`);
    pool.setThreads(2);
    pool.setWorkers(3);
    const names = ["palette-1.gif", "animation.gif", "not-a-gif.gif", "photo.gif", "frames-240.gif"];
    const calls = names.flatMap((name) => [["lumivert", pool.convert], ["lumivert-apng", pool.toApng]]
        .map(([program, run]) => ({ program, name, run: run(fixture(name), { name }) })));
    const runs = await Promise.allSettled(calls.map((call) => call.run));
    for (const [index, { program, name }] of calls.entries()) {
        const expected = native(program, "p", name);
        const got = runs[index].value ?? runs[index].reason;
        assert.equal(got.status, expected.status, name);
        assert.equal(got.messages, expected.messages, name);
        assert.deepEqual(filesOf(got.images ?? []), expected.files, name);
    }
    // The long call is still running when the short one is done, or its abort would come too late.
    const long = new AbortController();
    const animation = pool.toApng(fixture("frames-240.gif"), { signal: long.signal });
    await pool.convert(fixture("palette-1.gif"));
    long.abort();
    await assert.rejects(animation, (error) => isCancel(error, (images) => images.length === 0));
});

test("probe gives the native library's facts of every fixture", async () => {
    for (const name of fixtureNames()) {
        const expected = JSON.parse(readFileSync(join(fixtures, name.replace(/\.gif$/, ".probe.json"))));
        const { reason, ...got } = await threaded.probe(fixture(name));
        assert.deepEqual(got, expected, name);
        assert.equal(reason === "", got.error === 0, name);
    }
});

test("progress as rows of each image, and a conversion cancelled or refused says why", async () => {
    const photo = fixture("photo.gif");
    const seen = [];
    await single.convert(photo, { onProgress: (progress) => void seen.push(progress) });
    assert.ok(seen.some((p) => p.stage === "reading") && seen.some((p) => p.stage === "writing"));
    assert.ok(seen.every((p) => p.image >= 0 && p.done >= 0 && (p.total === 0 || p.done <= p.total)));
    assert.ok(seen.filter((p) => p.stage === "writing").every((p) => p.image === 1 && p.total === 600));
    for (const options of [{ onProgress: () => false }, { signal: AbortSignal.abort() }]) {
        await assert.rejects(threaded.convert(photo, options), (error) => isCancel(error, (images) => images.length === 0));
    }
    const thrown = new Error("a callback's own fault");
    await assert.rejects(threaded.convert(photo, { onProgress: () => { throw thrown; } }), (error) => error === thrown);
    // The module converts again after a cancelled conversion.
    assert.equal((await threaded.convert(photo)).images.length, 1);
    await assert.rejects(single.toApng(new TextEncoder().encode("\x89PNG\r\n")),
                         (error) => error.code === 2 && error.reason === "not a GIF file");
});

// Everything an async loop over images() gives: the images, and what it ends with.
async function taken(lumivert, gif, options) {
    const images = [];
    try {
        for await (const image of lumivert.images(gif, options)) images.push(image);
        return { images, end: null };
    } catch (error) {
        return { images, end: error };
    }
}

test("images() gives convert's images one by one for every fixture, whole and cut; a failure after some says how many", async () => {
    let failingAfterImages = 0;
    for (const name of fixtureNames()) {
        const whole = fixture(name);
        for (const gif of [whole, whole.subarray(0, whole.length >> 1)]) {
            const salvaged = await single.convert(gif, { name, salvage: true }).catch(() => null);
            for (const salvage of [false, true]) {
                for (const lumivert of [single, threaded]) {
                    const what = `${name} ${gif.length} bytes salvage ${salvage}`;
                    const expected = await lumivert.convert(gif, { name, salvage }).then((r) => r, (e) => e);
                    const got = await taken(lumivert, gif, { name, salvage });
                    if (expected.status === 0) {
                        assert.equal(got.end, null, what);
                        assert.deepEqual(got.images, expected.images, what);
                        continue;
                    }
                    assert.equal(got.end.code, expected.code, what);
                    assert.equal(got.end.messages, expected.messages, what);
                    assert.equal(got.end.count, got.images.length, what);
                    if (salvaged !== null) {
                        // The first of what salvage keeps.
                        assert.deepEqual(got.images, salvaged.images.slice(0, got.images.length), what);
                        if (got.images.length > 0) failingAfterImages += 1;
                    }
                }
            }
        }
    }
    assert.ok(failingAfterImages > 0);
});

test("images() left early cancels its conversion, and the worker converts the next call exactly", async () => {
    const gif = fixture("frames-240.gif");
    const expected = await single.convert(gif, { name: "frames-240.gif" });
    for (const lumivert of [single, threaded]) {
        let count = 0;
        for await (const image of lumivert.images(gif, { name: "frames-240.gif" })) {
            assert.deepEqual(image, expected.images[count]);
            if (++count === 3) break;
        }
        const after = await lumivert.convert(fixture("photo.gif"), { name: "photo.gif" });
        assert.deepEqual(filesOf(after.images), native("lumivert", "p", "photo.gif").files);
        // A loop that takes its images slowly gets them all, in order.
        const slow = [];
        for await (const image of lumivert.images(gif, { name: "frames-240.gif" })) {
            slow.push(image);
            if (slow.length % 40 === 0) await new Promise((resolve) => setImmediate(resolve));
        }
        assert.deepEqual(slow, expected.images);
    }
    assert.throws(() => single.images("pic.gif"), TypeError);
});

test("require('lumivert') gives the same calls, on promises", async () => {
    const caller = mkdtempSync(join(tmpdir(), "lumivert-require-"));
    mkdirSync(join(caller, "node_modules"));
    symlinkSync(installed, join(caller, "node_modules", "lumivert"));
    const lumivert = createRequire(join(caller, "caller.js"))("lumivert");
    assert.deepEqual(Object.keys(lumivert).sort(), Object.keys(single).sort());
    lumivert.setThreads(1);
    lumivert.setWorkers(2);
    const [frames, animation, info] = await Promise.all([
        lumivert.convert(fixture("animation.gif"), { name: "animation.gif" }),
        lumivert.toApng(fixture("animation.gif"), { name: "animation.gif" }),
        lumivert.probe(fixture("animation.gif")),
    ]);
    assert.deepEqual(filesOf(frames.images), native("lumivert", "p", "animation.gif").files);
    assert.deepEqual(filesOf(animation.images), native("lumivert-apng", "p", "animation.gif").files);
    assert.equal(info.images.length, 2);
    assert.equal(await lumivert.threads(), 1);
    assert.equal(await lumivert.version(), await single.version());
    assert.throws(() => lumivert.setThreads(2), /setThreads comes before the first conversion/);
    await assert.rejects(lumivert.convert(fixture("photo.gif"), { signal: AbortSignal.abort() }),
                         (error) => error.name === "AbortError");
});
