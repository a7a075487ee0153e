// lumivert for CommonJS: require("lumivert") gives the calls of the ES module (lumivert.js),
// which a CommonJS file can only import, asynchronously. The calls return its promises; the
// settings made before the module is loaded are handed to it as it loads, in their order.
"use strict";

let loading = null;
let lumivert = null;
const settings = [];

function loaded() {
    if (loading === null) {
        loading = import("./lumivert.js").then((module) => {
            for (const [name, count] of settings) module[name](count);
            lumivert = module;
            return module;
        });
    }
    return loading;
}

function later(name) {
    return (...args) => loaded().then((module) => module[name](...args));
}

// An async iterable at once, over the module's own once it has loaded.
function iterated(name) {
    return (...args) => (async function* () {
        yield* (await loaded())[name](...args);
    })();
}

function setting(name) {
    return (count) => {
        if (lumivert !== null) return lumivert[name](count);
        if (name === "setThreads" && loading !== null) {
            throw new Error("lumivert: setThreads comes before the first conversion");
        }
        settings.push([name, count]);
    };
}

module.exports = {
    convert: later("convert"),
    toApng: later("toApng"),
    images: iterated("images"),
    probe: later("probe"),
    version: later("version"),
    threads: later("threads"),
    setThreads: setting("setThreads"),
    setWorkers: setting("setWorkers"),
};
