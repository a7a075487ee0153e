#include "gif/reader.h"

#include <cstring>

#include "gif/extension.h"
#include "gif/image.h"
#include "gif/input.h"

// Bits 0, 1 and 2 say whether red, green and blue are lit, for each index mod 8.
static constexpr int default_colour_pattern[8] = {0, 7, 1, 2, 4, 3, 5, 6};

static int little_endian_16(const uint8_t* bytes) {
    return bytes[0] | (bytes[1] << 8);
}

void fill_default_colour_table(rgb_colour* table) {
    for (int i = 0; i < 256; ++i) {
        int level = i < 248 ? 248 - 8 * (i / 8) : 4;
        int pattern = default_colour_pattern[i % 8];
        table[i].red = static_cast<uint8_t>((pattern & 1) != 0 ? level : 0);
        table[i].green = static_cast<uint8_t>((pattern & 2) != 0 ? level : 0);
        table[i].blue = static_cast<uint8_t>((pattern & 4) != 0 ? level : 0);
    }
}

int read_colour_table(FILE* input, int count, rgb_colour* table) {
    for (int i = 0; i < count; ++i) {
        uint8_t entry[3];
        if (read_exact(input, entry, 3) != 0) {
            fprintf(stderr, "bad colormap\n");
            return 1;
        }
        table[i] = rgb_colour{entry[0], entry[1], entry[2]};
    }
    for (int i = count; i < 256; ++i) {
        table[i] = rgb_colour{0, 0, 0};
    }
    return 0;
}

static int read_screen(FILE* input) {
    uint8_t header[6];
    if (read_exact(input, header, 6) != 0) {
        fprintf(stderr, "error reading magic number\n");
        return -1;
    }
    if (memcmp(header, "GIF", 3) != 0) {
        fprintf(stderr, "not a GIF file\n");
        return -1;
    }
    char version[4] = {static_cast<char>(header[3]), static_cast<char>(header[4]),
                       static_cast<char>(header[5]), '\0'};
    if (strcmp(version, "87a") != 0 && strcmp(version, "89a") != 0) {
        fprintf(stderr, "bad version number, not '87a' or '89a', trying anyway\n");
    }
    uint8_t descriptor[7];
    if (read_exact(input, descriptor, 7) != 0) {
        fprintf(stderr, "failed to read screen descriptor\n");
        return -1;
    }
    uint8_t packed = descriptor[4];
    screen_state.global_colour_count = 2 << (packed & 7);
    screen_state.has_global_colour_table = (packed >> 7) & 1;
    if (screen_state.has_global_colour_table == 1) {
        if (read_colour_table(input, screen_state.global_colour_count,
                              screen_state.global_colour_table) != 0) {
            fprintf(stderr, "error reading global colormap\n");
            return -1;
        }
        screen_state.background_index = descriptor[5];
    } else {
        fill_default_colour_table(screen_state.global_colour_table);
        screen_state.background_index = -1;
    }
    screen_state.pixel_aspect = descriptor[6];
    screen_state.width = little_endian_16(descriptor);
    screen_state.height = little_endian_16(descriptor + 2);
    return 0;
}

// Fixed storage: the reader allocates nothing of its own, and the image decoder copies the table.
static rgb_colour local_colour_table[256];

// 0 to go on with the block loop, otherwise the loop ends with report_read_error(0).
static int read_image(FILE* input) {
    uint8_t descriptor[9];
    if (read_exact(input, descriptor, 9) != 0) {
        fprintf(stderr, "couldn't read left/top/width/height\n");
        return 1;
    }
    uint8_t packed = descriptor[8];
    const rgb_colour* table = screen_state.global_colour_table;
    int colour_count = screen_state.global_colour_count;
    if ((packed & 0x80) != 0) {
        colour_count = 2 << (packed & 7);
        if (read_colour_table(input, colour_count, local_colour_table) != 0) {
            fprintf(stderr, "error reading local colormap\n");
            return 1;
        }
        table = local_colour_table;
    } else if (screen_state.has_global_colour_table == 0) {
        fprintf(stderr, "neither global nor local colormap, using default\n");
    }
    int interlaced = (packed >> 6) & 1;
    if (decode_image(input, little_endian_16(descriptor), little_endian_16(descriptor + 2),
                     little_endian_16(descriptor + 4), little_endian_16(descriptor + 6),
                     colour_count, table, interlaced) == 0) {
        ++read_error_state.complete_image_count;
    }
    reset_graphic_control();
    return 0;
}

int read_gif_stream(FILE* input) {
    read_error_state = read_error_record{};
    reset_graphic_control();
    if (read_screen(input) != 0) {
        return -1;
    }
    for (;;) {
        uint8_t introducer;
        if (read_exact(input, &introducer, 1) != 0) {
            fprintf(stderr, "EOF / read error on image data\n");
            return report_read_error(0);
        }
        if (introducer == 0x3B) {
            fprintf(stderr, "end of GIF data stream\n");
            // An image abandoned on the way was reported as needing -r: the input has failed.
            return read_error_state.read_error_reported == 1
                       ? -1
                       : read_error_state.complete_image_count;
        }
        if (introducer == 0x21) {
            uint8_t label;
            if (read_exact(input, &label, 1) != 0) {
                fprintf(stderr, "EOF / read error on extention function code\n");
                return report_read_error(0);
            }
            if (handle_extension(input, label) != 0) {
                return report_read_error(0);
            }
        } else if (introducer == 0x2C) {
            if (read_image(input) != 0) {
                return report_read_error(0);
            }
        } else {
            fprintf(stderr, "bogus character 0x%02x\n", introducer);
            return report_read_error(0);
        }
    }
}
