/*
 * Supplies the starting options, with show_progress and write_software on and everything else
 * zero, and the version texts fixed at compile time.
 */
#include "settings/settings.h"

#include <png.h>
#include <zlib.h>

namespace lumivert {

options_state default_options() {
    options_state options{};
    options.show_progress = 1;
    options.write_software = 1;
    return options;
}

const char version_string[] = "lumivert 0.6 (beta)";
const char build_line[] =
    "compiled " __DATE__ " with libpng-" PNG_LIBPNG_VER_STRING " and zlib-" ZLIB_VERSION;

} // namespace lumivert
