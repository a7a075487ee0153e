// A stream whose images are written while it is read: what a failure, a signal or a full disk
// after several images leaves, and the messages in the order of a stream read whole first.
#include <signal.h>

#include <algorithm>

#include "e2e.h"

namespace {

// Distinct colours, none of them gray.
std::vector<rgb> colours(int count) {
    std::vector<rgb> table;
    for (int i = 0; i < count; ++i) {
        table.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7});
    }
    return table;
}

// Five palette images in one stream, each with a graphic control before it; the third is the
// large one (noise, so that its output is large too). `cut` gives the offset in the middle of the
// third image's data.
bytes five_images(size_t* cut = nullptr) {
    bytes gif = gif_start(colours(256));
    uint32_t seed = 77;
    for (int k = 0; k < 5; ++k) {
        int side = k == 2 ? 300 : 24 + k;
        std::vector<uint8_t> pixels(static_cast<size_t>(side) * side);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<uint8_t>(k == 2 ? next_random(seed) : (i + k) % 4);
        }
        put_graphic_control(gif, 0x04, 5, 0);
        size_t start = gif.size();
        put_image(gif, side, side, pixels, 8);
        if (k == 2 && cut != nullptr) {
            *cut = start + (gif.size() - start) / 2;
        }
    }
    put_comment(gif, "the end");
    put_trailer(gif);
    return gif;
}

const std::vector<std::string> output_names = {"pic.png", "pic.p01", "pic.p02", "pic.p03",
                                               "pic.p04"};

int pending_count(const std::vector<std::string>& names) {
    return static_cast<int>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
        return n.rfind(".lumivert-", 0) == 0;
    }));
}

} // namespace

TEST(stream, a_stream_failing_in_its_third_image_leaves_what_reading_it_whole_would) {
    size_t cut = 0;
    bytes whole = five_images(&cut);
    struct failure_case {
        const char* label;
        std::vector<std::string> args;
        int status;
        int replaced; // outputs written over the older files, from the first on
    };
    for (const failure_case& c :
         {failure_case{"without -r", {"-p"}, 1, 0}, failure_case{"with -r", {"-p", "-r"}, 0, 3}}) {
        temp_dir dir;
        const bytes older = {'o', 'l', 'd'};
        for (const std::string& name : output_names) {
            write_file(dir / name, older);
        }
        run_result r = convert_in(dir, bytes(whole.begin(), whole.begin() + cut), c.args);
        EXPECT_EQ(r.status, c.status) << c.label;
        std::vector<std::string> expected = output_names;
        expected.push_back("pic.gif");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(list_directory(dir.path), expected) << c.label;
        for (int k = 0; k < 5; ++k) {
            bytes content = read_file(dir / output_names[k]);
            EXPECT_EQ(content == older, k >= c.replaced) << c.label << " " << output_names[k];
            if (k < c.replaced) {
                EXPECT_TRUE(pngcheck_accepts(dir / output_names[k])) << output_names[k];
            }
        }
        EXPECT_EQ(r.out, c.status == 0 ? "pic.gif:\nnumber of images 3\n" : "pic.gif:\n")
            << c.label;
    }
}

TEST(stream, a_full_disk_in_the_third_image_fails_it_alone_and_keeps_the_order_of_messages) {
    bytes gif = five_images();
    temp_dir dir;
    write_file(dir / "pic.gif", gif);
    write_file(dir / "pic.p02", bytes{'o', 'l', 'd'});
    child_setup setup;
    // The third output alone is larger; its first chunk of image data fails, before the
    // progress display shows a row of it.
    setup.file_size_limit = 20000;
    setup.merge_stderr = true;
    run_result r = run_lumivert({"pic.gif"}, dir.path, {}, setup);
    EXPECT_EQ(r.status, 1);
    std::string reading;
    for (int k = 0; k < 5; ++k) {
        int side = k == 2 ? 300 : 24 + k;
        reading += "got a 'Graphic Control Extension' extension\n";
        reading +=
            "reading " + std::to_string(side) + " by " + std::to_string(side) + " GIF image\n";
    }
    const std::string small_plan = "4 colors used, highest color 3, palette, bitdepth 2\n";
    std::string expected =
        banner() + "pic.gif:\n" + reading +
        "got a 'Comment Extension' extension\nend of GIF data stream\n" + "number of images 5\n" +
        small_plan + progress(24) + small_plan + progress(25) +
        "256 colors used, highest color 255, palette, bitdepth 8\n" +
        "libpng error: Write Error\nsetjmp returns error condition\n" +
        "pic.p02: File too large\n" + small_plan + progress(27) + small_plan + progress(28);
    EXPECT_EQ(r.out, expected);
    std::vector<std::string> files = list_directory(dir.path);
    EXPECT_EQ(files, (std::vector<std::string>{"pic.gif", "pic.p01", "pic.p02", "pic.p03",
                                               "pic.p04", "pic.png"}));
    EXPECT_EQ(read_file(dir / "pic.p02"), (bytes{'o', 'l', 'd'}));
}

TEST(stream, an_ending_signal_in_the_third_image_of_five_leaves_no_temporary_file) {
    size_t cut = 0;
    bytes gif = five_images(&cut);
    // Older outputs under both names: an output that replaces a file waits under a temporary
    // name, which the signal must remove (a new one has none to leave).
    const bytes older = {'o', 'l', 'd'};
    for (int signal_number : {SIGTERM, SIGINT}) {
        temp_dir dir;
        write_file(dir / "noname.png", older);
        write_file(dir / "noname.p01", older);
        child_setup setup;
        setup.signal_while_writing = signal_number;
        setup.hold_input_at = cut;
        setup.pending_while_held = 2; // the first output written, the second waiting for its end
        run_result r = run_lumivert(
            {"-p"}, dir.path, {stdin_kind::pipe_data, std::string(gif.begin(), gif.end())}, setup);
        EXPECT_EQ(r.status, 128 + signal_number);
        EXPECT_EQ(pending_count(r.files_while_writing), 2) << strsignal(signal_number);
        EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"noname.p01", "noname.png"}));
        EXPECT_EQ(read_file(dir / "noname.png"), older);
        EXPECT_EQ(read_file(dir / "noname.p01"), older);
    }
}

TEST(stream, an_ending_signal_removes_more_temporary_files_than_one_table_holds) {
    bytes gif = gif_start(colours(4));
    const int images = 150;
    for (int k = 0; k < images; ++k) {
        put_image(gif, 3, 2, {0, 1, 2, 3, 2, 1}, 2);
    }
    put_trailer(gif);
    // Each output replaces an older file, so that each waits under a temporary name.
    temp_dir dir;
    std::vector<std::string> older;
    for (int k = 0; k < images; ++k) {
        char name[32];
        snprintf(name, sizeof name, k == 0 ? "noname.png" : "noname.p%02d", k);
        write_file(dir / name, bytes{'o', 'l', 'd'});
        older.push_back(name);
    }
    std::sort(older.begin(), older.end());
    child_setup setup;
    setup.signal_while_writing = SIGTERM;
    setup.hold_input_at = gif.size() - 1;
    setup.pending_while_held = images;
    run_result r = run_lumivert(
        {"-p"}, dir.path, {stdin_kind::pipe_data, std::string(gif.begin(), gif.end())}, setup);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(pending_count(r.files_while_writing), images);
    EXPECT_EQ(list_directory(dir.path), older);
}

// The progress display of tall images outgrows the memory the deferred messages may take and
// continues in a temporary file; it still comes out whole and in its place, and every output is
// renamed at its turn.
TEST(stream, messages_longer_than_their_memory_come_out_whole_and_in_order) {
    bytes gif = gif_start(colours(2));
    const int images = 5;
    const int height = 65535;
    for (int k = 0; k < images; ++k) {
        put_image(gif, 1, height, std::vector<uint8_t>(height, static_cast<uint8_t>(k % 2)), 2);
    }
    put_trailer(gif);
    temp_dir dir;
    run_result r = convert_in(dir, gif, {"-s"});
    EXPECT_EQ(r.status, 0);
    std::string expected = "pic.gif:\nnumber of images 5\n";
    for (int k = 0; k < images; ++k) {
        expected += progress(height);
    }
    EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes against " << expected.size();
    EXPECT_EQ(list_directory(dir.path),
              (std::vector<std::string>{"pic.gif", "pic.p01", "pic.p02", "pic.p03", "pic.p04",
                                        "pic.png"}));
}

// The third image's raster is the memory the first one's was (the second one's is still being
// written while the third is read): where the third is broken off, its salvaged output must be
// exactly that of the same broken image read alone, with nothing of the first one's pixels.
TEST(stream, a_broken_image_in_reused_memory_salvages_nothing_of_the_image_before) {
    const int side = 300;
    uint32_t seed = 5;
    std::vector<uint8_t> noise(static_cast<size_t>(side) * side);
    for (uint8_t& v : noise) {
        v = static_cast<uint8_t>(128 + next_random(seed) % 128);
    }
    std::vector<uint8_t> few(noise.size());
    for (size_t i = 0; i < few.size(); ++i) {
        few[i] = static_cast<uint8_t>(i / 7 % 4);
    }
    for (uint8_t packed : {uint8_t{0}, uint8_t{0x40}}) {
        std::vector<uint8_t> stored = packed == 0 ? few : interlace_rows(few, side, side);
        bytes broken;
        put_image(broken, side, side, stored, 8, packed);
        broken.resize(broken.size() / 3);
        bytes alone = gif_start(colours(256));
        alone.insert(alone.end(), broken.begin(), broken.end());
        bytes after = gif_start(colours(256));
        put_image(after, side, side, noise, 8);
        put_image(after, side, side, noise, 8);
        after.insert(after.end(), broken.begin(), broken.end());
        temp_dir first;
        temp_dir second;
        ASSERT_EQ(convert_in(first, alone, {"-r"}).status, 0);
        ASSERT_EQ(convert_in(second, after, {"-r"}).status, 0);
        bytes expected = read_file(first / "pic.png");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(read_file(second / "pic.p02"), expected) << "interlace bits " << int{packed};
    }
}
