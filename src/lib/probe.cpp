// Image facts for lib/lumivert.h's probe functions.
#include "lib/lumivert.h"

#include <cerrno>

int lumivert_probe_memory(const void*, size_t, lumivert_info** info) {
    if (info != nullptr) {
        *info = nullptr;
    }
    errno = ENOSYS;
    return LUMIVERT_E_INTERNAL;
}

int lumivert_probe_stream(FILE*, lumivert_info** info) {
    return lumivert_probe_memory(nullptr, 0, info);
}

int lumivert_probe_path(const char*, lumivert_info** info) {
    return lumivert_probe_memory(nullptr, 0, info);
}

void lumivert_info_free(lumivert_info*) {}
