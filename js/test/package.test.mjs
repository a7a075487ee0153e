// The npm package in Node against the programs: every fixture, with the options that change the
// bytes, on one thread and on several, gives the same files, messages and status.
import assert from "node:assert/strict";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import { join } from "node:path";

import { readFileSync } from "node:fs";

import { fixture, fixtureNames, fixtures, installedPackage, native } from "./native.mjs";

const entry = pathToFileURL(join(installedPackage(), "lumivert.js")).href;
// Two instances of the package, each with its own module: one on a thread, one on eight.
const single = await import(`${entry}?single`);
const threaded = await import(`${entry}?threaded`);
single.setThreads(1);
threaded.setThreads(8);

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
            const expected = native(program, letters, name, long);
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

test("calls at once wait for each other and each gets its own files", async () => {
    const names = ["palette-1.gif", "animation.gif", "not-a-gif.gif", "photo.gif"];
    const runs = await Promise.allSettled(names.map((name) => threaded.convert(fixture(name), { name })));
    runs.forEach((run, index) => {
        const expected = native("lumivert", "p", names[index]);
        if (expected.status === 0) assert.deepEqual(filesOf(run.value.images), expected.files);
        else assert.equal(run.reason.messages, expected.messages);
    });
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
        await assert.rejects(threaded.convert(photo, options),
                             (error) => error.code === 9 && error.images.length === 0);
    }
    // The module converts again after a cancelled conversion.
    assert.equal((await threaded.convert(photo)).images.length, 1);
    await assert.rejects(single.toApng(new TextEncoder().encode("\x89PNG\r\n")),
                         (error) => error.code === 2 && error.reason === "not a GIF file");
});
