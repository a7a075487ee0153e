// The package in Node, off the caller's thread: how long an abort of a running conversion takes
// to reject (from abort() to the AbortError), and the longest the caller's event loop waited
// for a 1 ms timer meanwhile, over a number of runs aborted at points spread over the whole
// conversion: of the animated PNG, or with --png of the PNG files.
// Usage: node js/bench/abort.mjs [--png] GIF [RUNS] (after scripts/build-wasm.sh)
import { readFileSync } from "node:fs";
import { performance } from "node:perf_hooks";

const lumivert = await import(new URL("../../build-wasm/js/lumivert.js", import.meta.url));
const args = process.argv.slice(2);
const png = args[0] === "--png";
if (png) args.shift();
const gif = readFileSync(args[0]);
const runs = Number(args[1] ?? 20);
const run = png ? lumivert.convert : lumivert.toApng;

// The progress reports of one whole conversion, to spread the aborts over.
let reports = 0;
const start = performance.now();
await run(gif, { onProgress: () => void ++reports });
const whole = performance.now() - start;

const latencies = [];
let longestGap = 0;
for (let index = 0; index < runs; ++index) {
    const at = Math.max(1, Math.round(((index + 0.5) / runs) * reports));
    const controller = new AbortController();
    let seen = 0;
    let asked = 0;
    let last = performance.now();
    const timer = setInterval(() => {
        const now = performance.now();
        longestGap = Math.max(longestGap, now - last);
        last = now;
    }, 1);
    const call = run(gif, {
        signal: controller.signal,
        onProgress: () => {
            if (++seen === at) {
                asked = performance.now();
                controller.abort();
            }
        },
    });
    const outcome = await call.then(() => "finished", (error) => error.name);
    clearInterval(timer);
    if (outcome === "AbortError") latencies.push(performance.now() - asked);
}
latencies.sort((a, b) => a - b);
const median = latencies[Math.floor(latencies.length / 2)];
console.log(`${args[0]}${png ? " (PNG files)" : ""}: ${reports} progress reports in ${whole.toFixed(0)} ms; ` +
            `abort to AbortError over ${latencies.length} runs: median ${median.toFixed(1)} ms, ` +
            `longest ${latencies.at(-1).toFixed(1)} ms; longest wait of a 1 ms timer ${longestGap.toFixed(1)} ms`);
