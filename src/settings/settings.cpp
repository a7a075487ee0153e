#include "settings/settings.h"

#include <png.h>
#include <zlib.h>

options_state options;

void reset_options() {
    options = options_state{};
    options.show_progress = 1;
    options.write_software = 1;
}

const char version_string[] = "lumivert 0.6 (beta)";
const char build_line[] =
    "compiled " __DATE__ " with libpng-" PNG_LIBPNG_VER_STRING " and zlib-" ZLIB_VERSION;
