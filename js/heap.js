// The heap as the calling thread sees it now: a thread of the pool may have grown the shared
// memory since this thread last looked, which leaves its views too short.
Module["lumivertHeap"] = function () {
    if (wasmMemory.buffer != buffer) updateGlobalBufferAndViews(wasmMemory.buffer);
    return HEAPU8;
};
