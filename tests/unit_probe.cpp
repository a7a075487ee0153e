// The probe: a stream's facts without converting it, checked on a stream whose facts are known,
// against what the decoder itself reports for every fixture, and on streams that stop early.
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.h"
#include "lib/lumivert.h"
#include "png_inspect.h"
#include "run_program.h"

namespace {

// What one probe call gave back. The receiver owns info and passes it to lumivert_info_free.
struct probed {
    int status;
    lumivert_info* info;
};

// Zero-initialises the result first, so info is null unless the probe sets it. For an empty vector
// data() may be null, but its length is then 0, and the early-stop cases expect that to count as a
// stream that isn't a GIF, not as an invalid argument.
probed probe(const bytes& gif) {
    probed result{};
    result.status = lumivert_probe_memory(gif.data(), gif.size(), &result.info);
    return result;
}

// The user pointer is the string to fill. Text is appended by its given length, so a message split
// over several calls still ends up in one piece for the searches.
void keep_messages(void* user, int, const char* text, size_t length) {
    static_cast<std::string*>(user)->append(text, length);
}

// Discards the converted image, because the conversion is run here for its messages alone.
int drop_output(void*, const char*, const unsigned char*, size_t) {
    return 0;
}

// Builds the stream whose facts the tests below spell out: three images, a loop count, a comment
// and a plain text block. The last image and the trailer come at the very end, which the
// early-stop cases rely on when they cut bytes off.
bytes known_facts() {
    bytes gif = gif_start(gray_ramp(4), 3, 49, "87a");
    // Two sub-blocks: the 11-byte identifier, then 1, 5, 0, where 5, 0 is the loop count with its
    // low byte first.
    put_extension(gif, 0xFF, bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 1, 5, 0},
                  {11, 3});
    put_graphic_control(gif, 0x09, 7, 1); // disposal 2, transparent index 1
    // Flags 0xC2 mean a local colour table (0x80), interlacing (0x40) and size bits 2, so 2^(2+1)
    // = 8 colours, matching gray_ramp(8). The rows are stored in interlaced order to fit the flag.
    put_image(gif, 10, 5, interlace_rows(std::vector<uint8_t>(50, 2), 10, 5), 3, 0xC2, gray_ramp(8),
              3, 4);
    put_comment(gif, "between");
    put_image(gif, 2, 2, {0, 1, 2, 3}, 2);
    // A graphic control extension before plain text is the text's.
    put_graphic_control(gif, 0x05, 9, 0);
    put_extension(gif, 0x01, bytes(13, 'p'));
    // Lies far outside the 1 by 1 screen, so a probe that clipped or enlarged anything would
    // report other numbers.
    put_image(gif, 1, 1, {0}, 2, 0, {}, 39, 29);
    put_trailer(gif);
    return gif;
}

} // namespace

TEST(probe, reports_the_screen_the_loop_count_and_every_image) {
    probed p = probe(known_facts());
    // Stops here on failure, because the next line dereferences info.
    ASSERT_EQ(p.status, LUMIVERT_OK);
    const lumivert_info& info = *p.info;
    EXPECT_STREQ(info.version, "87a");
    EXPECT_EQ(info.width, 1);
    EXPECT_EQ(info.height, 1);
    EXPECT_EQ(info.background, 3);
    EXPECT_EQ(info.aspect, 49);
    EXPECT_EQ(info.global_colours, 4);
    EXPECT_EQ(info.loop_count, 5);
    EXPECT_EQ(info.error, LUMIVERT_OK);
    EXPECT_STREQ(info.message, "");
    // Must hold before the loop below indexes images[0] to images[2].
    ASSERT_EQ(info.image_count, 3);
    struct expected_image {
        int width, height, left, top, interlaced, delay, disposal, transparent, colours, local;
    };
    // The first row carries the graphic control values 7, 2 and 1. The second shows that they
    // don't pass on to the next image, and the third that the delay of 9 went to the plain text.
    // An image without a transparent index has -1, and one without a local table reports the 4
    // global colours.
    const expected_image expected[] = {
        {10, 5, 3, 4, 1, 7, 2, 1, 8, 1},
        {2, 2, 0, 0, 0, 0, 0, -1, 4, 0},
        {1, 1, 39, 29, 0, 0, 0, -1, 4, 0},
    };
    for (int i = 0; i < 3; ++i) {
        const lumivert_image_info& got = info.images[i];
        const expected_image& e = expected[i];
        EXPECT_EQ(got.width, e.width) << i;
        EXPECT_EQ(got.height, e.height) << i;
        EXPECT_EQ(got.left, e.left) << i;
        EXPECT_EQ(got.top, e.top) << i;
        EXPECT_EQ(got.interlaced, e.interlaced) << i;
        EXPECT_EQ(got.delay, e.delay) << i;
        EXPECT_EQ(got.disposal, e.disposal) << i;
        EXPECT_EQ(got.transparent, e.transparent) << i;
        EXPECT_EQ(got.colours, e.colours) << i;
        EXPECT_EQ(got.local_colour_table, e.local) << i;
    }
    lumivert_info_free(p.info);
}

// Every image the decoder reads ("reading W by H[ interlaced] GIF image"), salvaging and skipping
// plain text so that it reads as far as it can, is the probe's image of the same place; where the
// decoder reads to the trailer, the lists are equal.
TEST(probe, agrees_with_the_decoder_on_every_fixture) {
    // One context serves every fixture, with both options left on throughout.
    lumivert_context* context = lumivert_context_create(nullptr);
    lumivert_set_option(context, LUMIVERT_OPT_RECOVER, 1);
    lumivert_set_option(context, LUMIVERT_OPT_SKIP_PLAIN_TEXT, 1);
    const std::regex reading("reading (\\d+) by (\\d+)( interlaced)? GIF image\n");
    for (const named_fixture& fixture : fixture_gifs()) {
        std::string messages;
        // Set again for each fixture, because the string it points to lives for one pass of the
        // loop.
        lumivert_set_message_callback(context, keep_messages, &messages);
        lumivert_convert_memory(context, fixture.gif.data(), fixture.gif.size(), nullptr,
                                drop_output, nullptr, nullptr);
        probed p = probe(fixture.gif);
        ASSERT_NE(p.info, nullptr) << fixture.name;
        std::vector<std::string> decoded, probed_images;
        // Turns each message into a short key, so "reading 10 by 5 interlaced GIF image" becomes
        // "10x5i". The probe's images get keys of the same form below, which lets the two lists be
        // compared directly.
        for (std::sregex_iterator it(messages.begin(), messages.end(), reading), end; it != end;
             ++it) {
            decoded.push_back((*it)[1].str() + "x" + (*it)[2].str() +
                              ((*it)[3].matched ? "i" : ""));
        }
        for (int i = 0; i < p.info->image_count; ++i) {
            const lumivert_image_info& image = p.info->images[i];
            probed_images.push_back(std::to_string(image.width) + "x" +
                                    std::to_string(image.height) + (image.interlaced ? "i" : ""));
        }
        // An empty list would pass as the beginning of any other, so the comparison below would
        // prove nothing.
        EXPECT_FALSE(decoded.empty()) << fixture.name;
        // The decoder prints this message on reaching the trailer, so its absence means that
        // decoding stopped sooner and the probe may know of more images.
        bool read_to_the_end = messages.find("end of GIF data stream") != std::string::npos;
        if (read_to_the_end) {
            EXPECT_EQ(decoded, probed_images) << fixture.name;
            EXPECT_EQ(p.status, LUMIVERT_OK) << fixture.name;
        } else {
            // Has to be an assertion: with more decoded images than probed ones, the range built
            // below would run past the end of probed_images.
            ASSERT_LE(decoded.size(), probed_images.size()) << fixture.name;
            EXPECT_EQ(decoded, std::vector<std::string>(probed_images.begin(),
                                                        probed_images.begin() +
                                                            static_cast<long>(decoded.size())))
                << fixture.name;
        }
        lumivert_info_free(p.info);
    }
    lumivert_context_free(context);
}

// A probe stops where the conversion does and says so alike: the same code and the same line,
// the summary of what salvage would keep wherever there is anything. An image whose descriptor
// was read is counted, however little of it follows.
TEST(probe, a_stream_that_stops_early_keeps_what_was_read_and_says_why) {
    bytes gif = known_facts();
    struct stop_case {
        const char* what;
        bytes gif;
        int error;
        const char* message;
        int images;
    };
    bytes before_trailer(gif.begin(), gif.end() - 1);
    bytes in_last_image(gif.begin(), gif.end() - 4);
    // The first image's local table starts at byte 62, after the screen, its global table, the
    // looping extension, the graphic control extension and the descriptor.
    bytes in_first_table(gif.begin(), gif.begin() + 67);
    const stop_case cases[] = {
        {"not a GIF", bytes{'P', 'N', 'G', 0, 0, 0, 0}, LUMIVERT_E_NOT_GIF, "not a GIF file", 0},
        {"empty", bytes{}, LUMIVERT_E_NOT_GIF, "error reading magic number", 0},
        {"no screen", bytes{'G', 'I', 'F', '8', '7', 'a', 1}, LUMIVERT_E_READ,
         "failed to read screen descriptor", 0},
        {"cut in the first image's colour table", in_first_table, LUMIVERT_E_READ,
         "error reading local colormap", 1},
        {"cut in the last image", in_last_image, LUMIVERT_E_DAMAGED,
         "image reading error, use option -r to recover 2 complete images", 3},
        {"no trailer", before_trailer, LUMIVERT_E_DAMAGED,
         "image reading error, use option -r to recover 3 complete images", 3},
    };
    // The probe reads past plain text, as the conversion does with -t.
    lumivert_context* context = lumivert_context_create(nullptr);
    lumivert_set_option(context, LUMIVERT_OPT_SKIP_PLAIN_TEXT, 1);
    for (const stop_case& c : cases) {
        probed p = probe(c.gif);
        ASSERT_NE(p.info, nullptr) << c.what;
        EXPECT_EQ(p.status, c.error) << c.what;
        EXPECT_EQ(p.info->error, c.error) << c.what;
        EXPECT_EQ(p.info->system_error, 0) << c.what;
        EXPECT_STREQ(p.info->message, c.message) << c.what;
        EXPECT_EQ(p.info->image_count, c.images) << c.what;
        lumivert_info_free(p.info);

        lumivert_result result{};
        lumivert_convert_memory(context, c.gif.data(), c.gif.size(), nullptr, drop_output, nullptr,
                                &result);
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_STREQ(result.message, c.message) << c.what;
    }
    lumivert_context_free(context);
}

namespace {

bytes followed_by(bytes gif, const bytes& tail) {
    gif.insert(gif.end(), tail.begin(), tail.end());
    return gif;
}

} // namespace

// The probe walks the blocks with the decoder's own code, so a damaged stream stops it where it
// stops the conversion, with the same code, errno and line: the conversion reading past plain
// text, as the probe does, and salvaging nothing. The image data, which the probe does not
// decode, is left to the cut-anywhere test below. An unknown extension is the one block that
// stops a conversion and not the probe, which reads on to the trailer as other GIF readers do.
TEST(probe, stops_as_the_conversion_does_on_damaged_blocks) {
    bytes screen = gif_start(gray_ramp(4));
    bytes one_image = screen;
    put_image(one_image, 2, 2, {0, 1, 2, 3}, 2);
    bytes plain_text = one_image;
    put_graphic_control(plain_text, 0x05, 9, 0);
    put_extension(plain_text, 0x01, bytes(13, 'p'));
    put_image(plain_text, 1, 1, {0}, 2);
    put_trailer(plain_text);
    // Noise that fills several sub-blocks, cut in its second.
    bytes cut_in_data = one_image;
    std::vector<uint8_t> noise(64 * 64);
    uint32_t seed = 11;
    for (uint8_t& index : noise) {
        index = static_cast<uint8_t>(next_random(seed) % 4);
    }
    put_image(cut_in_data, 64, 64, noise, 2);
    cut_in_data.resize(one_image.size() + 10 + 1 + 256 + 20);
    const std::string one_complete =
        "image reading error, use option -r to recover 1 complete image";
    struct damage_case {
        const char* what;
        bytes gif;
        int error;
        std::string message;
    };
    const damage_case cases[] = {
        {"a bogus introducer first", followed_by(screen, {0x00, 0x3B}), LUMIVERT_E_DAMAGED,
         "bogus character 0x00"},
        {"a bogus introducer after an image", followed_by(one_image, {0x2D, 0x3B}),
         LUMIVERT_E_DAMAGED, one_complete},
        {"cut after an extension introducer", followed_by(screen, {0x21}), LUMIVERT_E_READ,
         "EOF / read error on extention function code"},
        {"cut before a graphic control's fields", followed_by(screen, {0x21, 0xF9}),
         LUMIVERT_E_READ, "EOF / read error on image data"},
        {"cut in a graphic control's fields", followed_by(screen, {0x21, 0xF9, 4, 0x09, 7}),
         LUMIVERT_E_READ, "EOF / read error on image data"},
        {"cut in a comment", followed_by(screen, {0x21, 0xFE, 5, 'a', 'b'}), LUMIVERT_E_READ,
         "EOF / read error on image data"},
        {"cut in a looping extension after an image",
         followed_by(one_image, {0x21, 0xFF, 11, 'N', 'E', 'T'}), LUMIVERT_E_DAMAGED, one_complete},
        {"cut in an image descriptor", followed_by(screen, {0x2C, 0, 0, 0}), LUMIVERT_E_READ,
         "couldn't read left/top/width/height"},
        {"cut before an image's data", followed_by(screen, {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0}),
         LUMIVERT_E_READ, "EOF / read error on image data"},
        {"cut in the global table", bytes(screen.begin(), screen.begin() + 15), LUMIVERT_E_READ,
         "error reading global colormap"},
        {"cut in a later image's data", cut_in_data, LUMIVERT_E_DAMAGED,
         one_complete + " and partial data of a broken image"},
        {"plain text between images", plain_text, LUMIVERT_OK, ""},
    };
    lumivert_context* context = lumivert_context_create(nullptr);
    lumivert_set_option(context, LUMIVERT_OPT_SKIP_PLAIN_TEXT, 1);
    for (const damage_case& c : cases) {
        lumivert_result result{};
        lumivert_convert_memory(context, c.gif.data(), c.gif.size(), nullptr, drop_output, nullptr,
                                &result);
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_EQ(result.message, c.message) << c.what;
        probed p = probe(c.gif);
        ASSERT_NE(p.info, nullptr) << c.what;
        EXPECT_EQ(p.status, result.error) << c.what;
        EXPECT_EQ(p.info->system_error, result.system_error) << c.what;
        EXPECT_STREQ(p.info->message, result.message) << c.what;
        lumivert_info_free(p.info);
    }

    bytes unknown = followed_by(one_image, {0x21, 0x42, 1, 'x', 0});
    put_image(unknown, 1, 1, {3}, 2);
    put_trailer(unknown);
    lumivert_result result{};
    lumivert_convert_memory(context, unknown.data(), unknown.size(), nullptr, drop_output, nullptr,
                            &result);
    EXPECT_EQ(result.error, LUMIVERT_E_DAMAGED);
    EXPECT_EQ(result.message, one_complete);
    probed p = probe(unknown);
    ASSERT_NE(p.info, nullptr);
    EXPECT_EQ(p.status, LUMIVERT_OK);
    EXPECT_STREQ(p.info->message, "");
    EXPECT_EQ(p.info->image_count, 2);
    lumivert_info_free(p.info);
    lumivert_context_free(context);
}

// Cut anywhere, a stream gets the conversion's error code from the probe (the conversion reads
// without salvage, which the probe has not), and the images whose descriptors were read. Cut
// outside an image's data sub-blocks, it gets the conversion's line too; inside them the probe
// cannot tell without decoding whether the data held a pixel or lacked only its terminator.
TEST(probe, a_stream_cut_anywhere_fails_with_the_conversions_code) {
    bytes gif = gif_start(gray_ramp(8));
    std::vector<size_t> descriptor_ends;
    // The lengths after which a cut leaves part of an image's data sub-blocks.
    std::vector<std::pair<size_t, size_t>> data_cuts;
    uint32_t seed = 3;
    auto put_noise = [&](int side, uint8_t packed, const std::vector<rgb>& local) {
        std::vector<uint8_t> indices(static_cast<size_t>(side) * side);
        for (uint8_t& index : indices) {
            index = static_cast<uint8_t>(next_random(seed) % 8);
        }
        descriptor_ends.push_back(gif.size() + 10);
        size_t data_start = gif.size() + 10 + 3 * local.size() + 1;
        put_image(gif, side, side, indices, 3, packed, local, 0, 0, {40});
        data_cuts.emplace_back(data_start + 1, gif.size());
    };
    put_noise(12, 0, {});
    put_comment(gif, "between the images");
    put_graphic_control(gif, 0x04, 10, 0);
    put_noise(9, 0x82, gray_ramp(8));
    put_noise(10, 0, {});
    put_trailer(gif);
    lumivert_context* context = lumivert_context_create(nullptr);
    for (size_t length = 0; length < gif.size(); ++length) {
        lumivert_result result{};
        lumivert_convert_memory(context, gif.data(), length, nullptr, drop_output, nullptr,
                                &result);
        probed p = probe(bytes(gif.begin(), gif.begin() + static_cast<long>(length)));
        ASSERT_NE(p.info, nullptr) << length;
        EXPECT_EQ(p.status, result.error)
            << length << ": " << result.message << " / " << p.info->message;
        bool in_data = false;
        for (const auto& cut : data_cuts) {
            in_data = in_data || (length >= cut.first && length < cut.second);
        }
        if (!in_data) {
            EXPECT_STREQ(p.info->message, result.message) << length;
            EXPECT_EQ(p.info->system_error, result.system_error) << length;
        }
        size_t descriptors = 0;
        for (size_t end : descriptor_ends) {
            descriptors += end <= length ? 1 : 0;
        }
        EXPECT_EQ(p.info->image_count, static_cast<int>(descriptors)) << length;
        lumivert_info_free(p.info);
    }
    lumivert_context_free(context);
}

namespace {

// An application extension's data: the identifier, then a sub-block of its id and a count.
bytes looping(uint8_t id, int repeats, const std::string& identifier = "NETSCAPE2.0") {
    bytes data(identifier.begin(), identifier.end());
    data.push_back(id);
    data.push_back(static_cast<uint8_t>(repeats & 0xFF));
    data.push_back(static_cast<uint8_t>(repeats >> 8));
    return data;
}

int keep_png(void* user, const char*, const unsigned char* png, size_t length) {
    static_cast<bytes*>(user)->assign(png, png + length);
    return 0;
}

} // namespace

// The loop count is the animation's: of several looping extensions the last counts, as browsers
// play them and as lumivert-apng writes acTL's plays (the repeats and the first play; 0 forever).
TEST(probe, the_last_looping_extension_counts_as_for_the_animation) {
    struct loop_case {
        const char* what;
        std::vector<bytes> extensions;
        int loop_count;
    };
    bytes cut_short = looping(1, 7);
    cut_short.resize(13);
    const loop_case cases[] = {
        {"three", {looping(1, 50), looping(1, 30), looping(1, 40)}, 40},
        {"forever last", {looping(1, 5), looping(1, 0)}, 0},
        {"one of each kind", {looping(1, 9), looping(1, 3, "ANIMEXTS1.0")}, 3},
        // Not looping extensions: the count before stays.
        {"a buffering sub-block after", {looping(1, 6), looping(2, 4000)}, 6},
        {"a looping sub-block cut short after", {looping(1, 6), cut_short}, 6},
        {"another application", {looping(1, 6), looping(1, 2, "XMP DataXMP")}, 6},
        {"none", {looping(2, 1)}, -1},
    };
    lumivert_context* context = lumivert_context_create(nullptr);
    for (const loop_case& c : cases) {
        bytes gif = gif_start(gray_ramp(4));
        for (const bytes& extension : c.extensions) {
            put_extension(gif, 0xFF, extension, {11, 3});
        }
        put_image(gif, 1, 1, {0}, 2);
        put_image(gif, 1, 1, {1}, 2);
        put_trailer(gif);
        probed p = probe(gif);
        ASSERT_EQ(p.status, LUMIVERT_OK) << c.what;
        EXPECT_EQ(p.info->loop_count, c.loop_count) << c.what;
        lumivert_info_free(p.info);

        bytes apng;
        ASSERT_EQ(lumivert_apng_memory(context, gif.data(), gif.size(), nullptr, keep_png, &apng,
                                       nullptr),
                  0)
            << c.what;
        std::vector<png_chunk> chunks = list_chunks(apng);
        const png_chunk* control = find_chunk(chunks, "acTL");
        ASSERT_NE(control, nullptr) << c.what;
        uint32_t plays = big_endian_32(control->data.data() + 4);
        EXPECT_EQ(plays, c.loop_count < 0    ? 1u
                         : c.loop_count == 0 ? 0u
                                             : c.loop_count + 1u)
            << c.what;
    }
    lumivert_context_free(context);
}

TEST(probe, from_a_stream_and_from_a_path) {
    temp_dir dir;
    write_file(dir / "a.gif", known_facts());
    lumivert_info* info = nullptr;
    ASSERT_EQ(lumivert_probe_path((dir / "a.gif").c_str(), &info), LUMIVERT_OK);
    EXPECT_EQ(info->image_count, 3);
    lumivert_info_free(info);
    FILE* input = fopen((dir / "a.gif").c_str(), "rb");
    // The same pointer is reused after the free above, since a probe overwrites it.
    ASSERT_EQ(lumivert_probe_stream(input, &info), LUMIVERT_OK);
    EXPECT_EQ(info->loop_count, 5);
    // Nothing is written, and the stream is left open where the probe stopped.
    EXPECT_EQ(fgetc(input), EOF);
    fclose(input);
    lumivert_info_free(info);
    EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"a.gif"});

    // A file that can't be opened still yields an info, with errno's value and its text, and that
    // info has to be freed too.
    EXPECT_EQ(lumivert_probe_path((dir / "b.gif").c_str(), &info), LUMIVERT_E_READ);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->system_error, ENOENT);
    EXPECT_STREQ(info->message, "No such file or directory");
    EXPECT_EQ(info->image_count, 0);
    lumivert_info_free(info);

    // Invalid arguments yield no info. The pointer still held the freed one from above, so the
    // null expected next shows that the call resets it.
    EXPECT_EQ(lumivert_probe_memory(nullptr, 3, &info), LUMIVERT_E_INVALID);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(lumivert_probe_stream(nullptr, &info), LUMIVERT_E_INVALID);
    EXPECT_EQ(lumivert_probe_path(nullptr, &info), LUMIVERT_E_INVALID);
    EXPECT_EQ(lumivert_probe_memory("GIF", 3, nullptr), LUMIVERT_E_INVALID);
}
