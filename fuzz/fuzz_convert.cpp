// libFuzzer target: the whole conversion of one input, as the programs run it, with the option
// flags taken from the input's first byte and its highest bit choosing lumivert-apng's
// conversion. Outputs go to an output callback that keeps nothing: the same streaming writer as
// files on disk (each output held compressed until its turn), without the file system's cost.
// The -d letter's rename, which a callback's conversion never makes, is the only part left out.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/options.h"
#include "lib/driver.h"

using namespace lumivert;

// A raster of billions of pixels is legitimate work for the program (its memory is reserved
// whole; under -r a broken image is filled to its declared size) but beyond what a fuzzer can
// afford per input: freeing such a block makes the sanitizer poison gigabytes of shadow memory.
// Such inputs are skipped here, and only here.
static constexpr uint64_t pixel_limit = 4000000;

static uint64_t raster_at(const uint8_t* descriptor) {
    uint64_t width = descriptor[4] | (descriptor[5] << 8);
    uint64_t height = descriptor[6] | (descriptor[7] << 8);
    return width * height;
}

static size_t skip_sub_blocks(const uint8_t* data, size_t size, size_t at) {
    while (at < size) {
        uint8_t n = data[at++];
        if (n == 0) {
            break;
        }
        at += n;
    }
    return at;
}

// The images the block structure declares, walked as the reader walks it while every image
// decodes.
static bool declares_a_huge_raster(const uint8_t* data, size_t size) {
    if (size < 13) {
        return false;
    }
    size_t at = 13;
    if ((data[10] & 0x80) != 0) {
        at += 3 * size_t{2u << (data[10] & 7)};
    }
    while (at < size) {
        uint8_t introducer = data[at++];
        if (introducer == 0x21) {
            at = skip_sub_blocks(data, size, at + 1);
        } else if (introducer == 0x2C && at + 9 <= size) {
            if (raster_at(data + at) > pixel_limit) {
                return true;
            }
            uint8_t packed = data[at + 8];
            at += 9;
            if ((packed & 0x80) != 0) {
                at += 3 * size_t{2u << (packed & 7)};
            }
            at = skip_sub_blocks(data, size, at + 1);
        } else {
            return false;
        }
    }
    return false;
}

// Once a broken image has left the reader in the middle of its data, any byte 0x2C may start an
// image descriptor; under -r every one of them could be filled.
static bool may_salvage_a_huge_raster(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 9 < size; ++i) {
        if (data[i] == 0x2C && raster_at(data + i + 1) > pixel_limit) {
            return true;
        }
    }
    return false;
}

// The animation's canvas holds the logical screen and the first image where it stands; a screen
// or a position far out makes the first frame that large, whatever the data holds. Any byte 0x2C
// is taken for a descriptor, as in may_salvage_a_huge_raster, and the canvas for the largest
// they could make.
static uint64_t little_16(const uint8_t* bytes) {
    return static_cast<uint64_t>(bytes[0] | (bytes[1] << 8));
}

static bool may_need_a_huge_canvas(const uint8_t* data, size_t size) {
    if (size < 10) {
        return false;
    }
    uint64_t width = little_16(data + 6);
    uint64_t height = little_16(data + 8);
    for (size_t i = 10; i + 9 < size; ++i) {
        const uint8_t* d = data + i + 1;
        if (data[i] == 0x2C) {
            width = std::max(width, little_16(d) + little_16(d + 4));
            height = std::max(height, little_16(d + 2) + little_16(d + 6));
        }
    }
    return width * height > pixel_limit;
}

// One pool and one context serve every input, as a long-running user of the library would keep
// them.
static lumivert_pool* pool;
static lumivert_context* context;
static lumivert_context* defaults; // never converts: the options of a fresh context

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
    pool = lumivert_pool_create(3);
    context = lumivert_context_create(pool);
    defaults = lumivert_context_create(nullptr);
    if (context == nullptr || defaults == nullptr) {
        abort();
    }
    lumivert_set_message_files(context, stdout, stderr);
    // Pieces small enough that most images are cut into several and compressed on workers.
    context->conversion.writer.data.test_piece_size = 256;
    return 0;
}

// Reads every byte handed over, so that the sanitizers see an output that is not what it claims.
static int discard_output(void* user, const char* name, const unsigned char* png, size_t length) {
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i) {
        sum += png[i];
    }
    *static_cast<unsigned*>(user) += sum + static_cast<unsigned>(strlen(name));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t flags = data[0];
    option_letters options;
    option_letters_init(options);
    static const char letters[] = "dhiprst";
    for (int bit = 0; bit < 7; ++bit) {
        if ((flags >> bit) & 1) {
            apply_option_letter(letters[bit], program_lumivert, options);
        }
    }
    // Every run starts from the defaults: a letter of the last input does not stay.
    for (int option = LUMIVERT_OPT_RENAME_SOURCE; option <= LUMIVERT_OPT_SKIP_PLAIN_TEXT;
         ++option) {
        lumivert_set_option(context, option, lumivert_get_option(defaults, option));
    }
    set_letter_options(options, context);
    if (declares_a_huge_raster(data + 1, size - 1) ||
        (options.values[LUMIVERT_OPT_RECOVER] == 1 &&
         may_salvage_a_huge_raster(data + 1, size - 1)) ||
        ((flags & 0x80) != 0 && may_need_a_huge_canvas(data + 1, size - 1))) {
        return 0;
    }
    FILE* input = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
    if (input == nullptr) {
        input = fopen("/dev/null", "rb");
    }
    static unsigned checksum;
    output_sink sink{discard_output, &checksum, nullptr, nullptr, 0};
    convert_input(context->conversion, "fuzz.gif", input, 0, (flags & 0x80) != 0 ? 1 : 0, sink, 1);
    return 0;
}
