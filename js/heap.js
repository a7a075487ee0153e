// The heap as the calling thread sees it now: a thread of the pool may have grown the shared
// memory since this thread last looked, which leaves its views too short.
Module["lumivertHeap"] = function () {
    if (wasmMemory.buffer != buffer) updateGlobalBufferAndViews(wasmMemory.buffer);
    return HEAPU8;
};

// The library's temporary files (lumivert-apng's frame spool) are memory here. Grown by an eighth
// at a time, as MEMFS grows a file past 1 MB, a file of N bytes leaves about 8N of dead copies
// for the garbage collector: a 64-megapixel frame cost the page some 300 MB more than its pixels.
// Doubled, the dead copies come to N at most.
var growFile = MEMFS.expandFileStorage;
MEMFS.expandFileStorage = function (node, capacity) {
    var held = node.contents ? node.contents.length : 0;
    growFile(node, capacity > held ? Math.max(capacity, held * 2) : capacity);
};
