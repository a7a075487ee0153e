// Emscripten's loader reaches Node through CommonJS names, which an ES module has only when it
// makes them; in a browser they stay undefined and the loader never reads them.
const require = typeof process == "object" && process.versions && process.versions.node
    ? (await import("node:module")).createRequire(import.meta.url)
    : undefined;
const __dirname = require ? require("node:path").dirname(require("node:url").fileURLToPath(import.meta.url)) : "";
