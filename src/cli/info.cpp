#include "cli/info.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/lumivert.h"

void print_input_failure(const char* argument, const char* message, int error) {
    fprintf(stderr, "%s: %s\n", argument != nullptr ? argument : "stdin",
            message != nullptr && message[0] != '\0' ? message : lumivert_strerror(error));
}

// The version is whatever three bytes the stream holds: a space, a backslash or a byte that is
// not printable ASCII is shown as \xNN, so that no value ever holds a space and a line splits
// into its fields at every space.
static void print_version_field(const char* version, FILE* output) {
    for (const char* c = version; *c != '\0'; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        if (byte > ' ' && byte < 0x7f && byte != '\\') {
            fputc(byte, output);
        } else {
            fprintf(output, "\\x%02x", byte);
        }
    }
}

static const char* yes_no(int flag) {
    return flag != 0 ? "yes" : "no";
}

static void print_facts(const lumivert_info& info, FILE* output) {
    fprintf(output, "stream version=");
    print_version_field(info.version, output);
    fprintf(output, " screen=%dx%d background=%d aspect=%d global_colours=%d loop=", info.width,
            info.height, info.background, info.aspect, info.global_colours);
    if (info.loop_count < 0) {
        fprintf(output, "none");
    } else if (info.loop_count == 0) {
        fprintf(output, "forever");
    } else {
        fprintf(output, "%d", info.loop_count);
    }
    fprintf(output, " images=%d\n", info.image_count);
    for (int i = 0; i < info.image_count; ++i) {
        const lumivert_image_info& image = info.images[i];
        fprintf(output,
                "image %d size=%dx%d position=%d,%d interlaced=%s delay=%d disposal=%d "
                "transparent=",
                i + 1, image.width, image.height, image.left, image.top, yes_no(image.interlaced),
                image.delay, image.disposal);
        if (image.transparent < 0) {
            fprintf(output, "none");
        } else {
            fprintf(output, "%d", image.transparent);
        }
        fprintf(output, " colours=%d local_table=%s\n", image.colours,
                yes_no(image.local_colour_table));
    }
}

static FILE* open_input(const char* argument, std::string& name) {
    name = argument;
    FILE* input = fopen(name.c_str(), "rb");
    int first_error = errno;
    if (input == nullptr) {
        name += ".gif";
        input = fopen(name.c_str(), "rb");
    }
    if (input == nullptr) {
        // The retry's "no such file" would hide why a file that does exist could not be read.
        int error = errno == ENOENT && first_error != ENOENT ? first_error : errno;
        print_input_failure(argument, strerror(error), LUMIVERT_E_READ);
    }
    return input;
}

int print_input_info(const char* argument, FILE* output) {
    std::string name = "stdin";
    FILE* input = stdin;
    if (argument != nullptr) {
        input = open_input(argument, name);
        if (input == nullptr) {
            return 1;
        }
    }
    fprintf(output, "%s:\n", name.c_str());
    lumivert_info* info = nullptr;
    int error = lumivert_probe_stream(input, &info);
    if (argument != nullptr) {
        fclose(input);
    }
    if (info == nullptr) {
        // Running out of memory ends the program, as it ends a conversion.
        fflush(output);
        print_input_failure(argument, "fatal error, out of memory", error);
        exit(1);
    }
    // Before the first image descriptor the screen's fields may not have been read at all.
    if (error == LUMIVERT_OK || info->image_count > 0) {
        print_facts(*info, output);
    }
    // Standard output is buffered and standard error is not: a combined log keeps the order.
    fflush(output);
    if (error != LUMIVERT_OK) {
        print_input_failure(argument, info->message, error);
    }
    lumivert_info_free(info);
    return error == LUMIVERT_OK ? 0 : 1;
}
