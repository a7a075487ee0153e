// The page's service worker: every file of the page is kept in a cache when it is installed and
// again whenever the network gives it, and the cache answers when the network cannot, so that a
// page loaded once converts, and reloads, offline. The network comes first, so that a page
// online always runs what the server has.
const cacheName = "lumivert";
const files = [
    "./", "index.html", "page.js", "worker.js", "style.css", "vendor/fflate.js",
    "lumivert/lumivert.js", "lumivert/engine.js",
    "lumivert/wasm/lumivert.mjs", "lumivert/wasm/lumivert.wasm",
    "lumivert/wasm/lumivert-mt.mjs", "lumivert/wasm/lumivert-mt.wasm", "lumivert/wasm/lumivert-mt.worker.js",
];

self.addEventListener("install", (event) => {
    event.waitUntil(caches.open(cacheName).then((cache) => cache.addAll(files)).then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

self.addEventListener("fetch", (event) => {
    const { request } = event;
    if (request.method !== "GET" || new URL(request.url).origin !== location.origin) return;
    event.respondWith(fetch(request).then(
        (response) => {
            if (response.ok) {
                const copy = response.clone();
                event.waitUntil(caches.open(cacheName).then((cache) => cache.put(request, copy)));
            }
            return response;
        },
        // ?threads=1 and the like are the same files.
        () => caches.match(request, { ignoreSearch: true }).then((cached) => cached ?? Response.error())));
});
