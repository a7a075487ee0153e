/*
 * Runs the converter on a GIF in a given directory and holds the text that a run is compared with.
 * small_gif and small_gif_err describe one image from both ends, so a change to its pixels or
 * table needs a matching change in the message. progress rebuilds the percentage display from the
 * image height and the number of passes.
 */
#include "e2e.h"

#include <cstdlib>

run_result convert_in(const temp_dir& dir, const bytes& gif, std::vector<std::string> args,
                      const std::string& name) {
    write_file(dir / name, gif);
    // The file goes last, after the option letters, and by its bare name, since the program runs
    // inside dir.
    args.push_back(name);
    return run_lumivert(args, dir.path);
}

bool pngcheck_accepts(const std::string& path) {
    std::string command = "pngcheck -q '" + path + "' >/dev/null 2>&1";
    // Zero needs the shell to have found pngcheck and pngcheck to have passed the file, so a
    // machine without the tool reads as a refusal.
    return system(command.c_str()) == 0;
}

std::string progress(int height, int passes) {
    std::string text;
    for (int p = 0; p < passes; ++p) {
        for (int r = 0; r < height; ++r) {
            char line[64];
            if (passes > 1) {
                // The percentage counts the rows before this one: height 4 gives 0, 25, 50 and 75,
                // so 100 is not printed. A height of 0 gives an empty text and no division.
                snprintf(line, sizeof line, "%d/%d %2d%%\r", p + 1, passes, r * 100 / height);
            } else {
                snprintf(line, sizeof line, "%2d%%\r", r * 100 / height);
            }
            text += line;
        }
    }
    return text;
}

bytes small_gif() {
    bytes gif = gif_start({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}});
    // Indices 0, 1 and 2 occur and entry 3 does not, which gives the 3 colours and highest colour
    // 2 of small_gif_err.
    put_image(gif, 2, 2, {0, 1, 2, 1}, 2);
    put_trailer(gif);
    return gif;
}

std::string small_gif_err() {
    return "reading 2 by 2 GIF image\n"
           "end of GIF data stream\n"
           "3 colors used, highest color 2, palette, bitdepth 2\n";
}

// The lone % is literal text, so this string must not serve as a printf format.
const char expected_usage[] =
    "usage: lumivert [ -dhi ] [file[.gif]] ...\n"
    "\n"
    "       -d delete source GIF files after successful conversion\n"
    "       -i create interlaced PNG files\n"
    "       -h create histogram chunks for color files\n"
    "       -p do not display progress of PNG writing in %\n"
    "       -r try to recover corrupt GIF files\n"
    "       -s do not write Software chunk\n"
    "       -t ignore Plain Text Extensions\n"
    "\n"
    "       if no source files are listed, stdin is converted to noname.png\n"
    "       (may not work on systems that distinguish between text and binary mode)\n"
    "\n"
    "       lumivert converts every image of a GIF 87a or 89a stream into a PNG\n"
    "       file of its own, keeping palette, transparency, background, aspect\n"
    "       ratio, position, comments and extensions, through libpng and zlib.\n"
    "       lumivert is free software under the MIT licence and comes with\n"
    "       no warranty; see the LICENSE file that came with it.\n";

const char expected_apng_usage[] =
    "usage: lumivert-apng [ -prst ] [file[.gif]] ...\n"
    "\n"
    "       -p do not display progress of APNG writing in %\n"
    "       -r try to recover corrupt GIF files\n"
    "       -s do not write Software chunk\n"
    "       -t ignore Plain Text Extensions\n"
    "\n"
    "       if no source files are listed, stdin is converted to noname.apng\n"
    "       (may not work on systems that distinguish between text and binary mode)\n"
    "\n"
    "       lumivert-apng converts the images of a GIF 87a or 89a stream into one\n"
    "       animated PNG, keeping frame rectangles, delays, disposal, transparency,\n"
    "       the loop count and comments, as a palette image when the colours fit.\n"
    "       lumivert is free software under the MIT licence and comes with\n"
    "       no warranty; see the LICENSE file that came with it.\n";
