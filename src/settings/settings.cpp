/*
 * Supplies the starting options and the constant version and build texts.
 */
#include "settings/settings.h"

#include <png.h>
#include <zlib.h>

namespace lumivert {

// Empty braces zero the rest, so no pixel limits apply.
options_state default_options() {
    options_state options{};
    options.show_progress = 1;
    options.write_software = 1;
    return options;
}

const char version_string[] = "lumivert 0.6 (beta)";
#ifndef LUMIVERT_BUILD_DATE
#define LUMIVERT_BUILD_DATE __DATE__
#endif
// Literals joined at compile time: an overriding date must be one, and the versions are the
// headers'.
const char build_line[] =
    "compiled " LUMIVERT_BUILD_DATE " with libpng-" PNG_LIBPNG_VER_STRING " and zlib-" ZLIB_VERSION;

} // namespace lumivert
