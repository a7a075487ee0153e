/*
 * Runs the lumivert converter on GIFs built in memory and checks what it leaves behind: exit
 * status, both output streams, and the names, contents, modes and links of files. Apart from the
 * naming table, which calls the library directly, the tests work in a temp_dir of their own: they
 * write the input there, run the program from that directory and compare the listing with a sorted
 * list of names. The helpers at the top build the GIFs, from single pixels to noise big enough to
 * overrun a file size limit or to be still in progress when a signal arrives.
 */
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"
#include "lib/lumivert.h"

namespace fs = std::filesystem;

namespace {

// Gets the name from the library alone, without creating a file. The returned length has to be
// below 64, which leaves room for the terminating null in the buffer.
std::string first_output_name(const std::string& input) {
    char name[64];
    int length = lumivert_output_name(input.c_str(), 0, 0, name, sizeof name);
    EXPECT_LT(length, static_cast<int>(sizeof name));
    return name;
}

// The pixel value alternates between 0 and 1, so it stays within the two-entry colour table
// however many images are asked for. A count of 0 gives a header followed directly by the trailer.
bytes gif_with_images(int count) {
    bytes gif = gif_start({{0, 0, 0}, {255, 255, 255}});
    for (int i = 0; i < count; ++i) {
        put_image(gif, 1, 1, {static_cast<uint8_t>(i % 2)}, 2);
    }
    put_trailer(gif);
    return gif;
}

// Small files fail at the close, large ones inside libpng: the two ways a write fails.
struct failing_write {
    bytes gif;
    std::string tail; // the end of standard error
};

// A square of 8-bit noise: it hardly compresses, so its file is about side * side bytes.
void put_noise_image(bytes& gif, int side) {
    std::vector<uint8_t> noise(static_cast<size_t>(side) * side);
    uint32_t seed = 12345;
    for (uint8_t& v : noise) {
        // The multiplication wraps modulo 2^32, and the fixed seed makes the noise the same on
        // every run, which tests rely on when they expect an exact colour count. The low bits of
        // such a generator repeat quickly, so the sample is taken from bits 16 to 23; the first
        // one is 220.
        seed = seed * 1103515245 + 12345;
        v = static_cast<uint8_t>(seed >> 16);
    }
    put_image(gif, side, side, noise, 8);
}

// The report for the small file names the output, so the caller supplies it; the libpng text of
// the large one holds no file name. The large image has 200 * 200 = 40000 noise bytes, far above
// the limit of 60 its caller sets.
std::vector<failing_write> failing_writes(const std::string& close_report) {
    bytes large = gif_start(gray_ramp(256));
    put_noise_image(large, 200);
    put_trailer(large);
    return {{small_gif(), close_report},
            {large, "libpng error: Write Error\nsetjmp returns error condition\n"}};
}

// Three images, the first and the last a pixel each, the second a square of noise (or of no
// width at all, which libpng refuses).
bytes three_images(int middle_side) {
    bytes gif = gif_start(gray_ramp(256));
    put_image(gif, 1, 1, {7}, 8);
    if (middle_side > 0) {
        put_noise_image(gif, middle_side);
    } else {
        // The height stays 3, so that the width alone is what makes this image invalid; with no
        // pixels, the index list is empty.
        put_image(gif, 0, 3, {}, 8);
    }
    put_image(gif, 1, 1, {9}, 8);
    put_trailer(gif);
    return gif;
}

const std::vector<std::string> three_outputs = {"pic.png", "pic.p01", "pic.p02"};

// Older outputs of every name, each with bytes of its own.
void put_older_outputs(const temp_dir& dir) {
    for (const std::string& name : three_outputs) {
        // The content of each file is its own name, so a test can tell an untouched older file
        // from a new PNG or from another older file.
        write_file(dir / name, bytes(name.begin(), name.end()));
    }
}

} // namespace

TEST(driver, first_output_names) {
    // The suffixes gif and GIF are also cut after an underscore, but the mixed-case _Gif is kept.
    // Otherwise the text after the last dot goes, unless that dot belongs to a directory: both
    // slash and backslash end the directory part, so dir.x/pic keeps its dot. A bare "gif" has no
    // separator before it and stays whole.
    const std::pair<const char*, const char*> cases[] = {
        {"pic.gif", "pic.png"},
        {"PIC.GIF", "PIC.png"},
        {"pic_gif", "pic.png"},
        {"pic_GIF", "pic.png"},
        {"pic.Gif", "pic.png"},
        {"pic_Gif", "pic_Gif.png"},
        {"pic", "pic.png"},
        {"pic.", "pic.png"},
        {"a.b.c", "a.b.png"},
        {"dir.x/pic", "dir.x/pic.png"},
        {"dir.x\\pic", "dir.x\\pic.png"},
        {".gif", ".png"},
        {"gif", "gif.png"},
        {"noname.gif", "noname.png"},
        {"x.p01", "x.png"},
    };
    for (auto [input, output] : cases) {
        EXPECT_EQ(first_output_name(input), output) << input;
    }
}

TEST(driver, images_are_numbered_from_the_second_on) {
    temp_dir dir;
    run_result r = convert_in(dir, gif_with_images(3), {"-p"}, "anim.gif");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "anim.gif:\nnumber of images 3\n");
    // The input is still listed under its own name, because -p without -d does not rename it.
    EXPECT_EQ(list_directory(dir.path),
              (std::vector<std::string>{"anim.gif", "anim.p01", "anim.p02", "anim.png"}));
    for (const char* name : {"anim.png", "anim.p01", "anim.p02"}) {
        EXPECT_TRUE(pngcheck_accepts(dir / name)) << name;
    }
}

TEST(driver, numbered_names_grow_to_three_digits) {
    temp_dir dir;
    run_result r = convert_in(dir, gif_with_images(102), {"-p"}, "many.gif");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> names = list_directory(dir.path);
    // The 102 images give one .png and the numbers 01 to 101, which makes 102 outputs; the input
    // is the 103rd file. The number is padded to two digits and widens at p100.
    EXPECT_EQ(names.size(), 103u);
    for (const char* name :
         {"many.png", "many.p01", "many.p09", "many.p99", "many.p100", "many.p101"}) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "many.p102"));
}

TEST(driver, outputs_go_beside_the_input) {
    temp_dir dir;
    fs::create_directory(dir / "sub.d");
    write_file(dir / "sub.d/pic", small_gif());
    // The path is relative to the child's working directory, and the dot is in the directory name,
    // so this also shows that "sub.d" is not cut at its dot.
    run_result r = run_lumivert({"-p", "sub.d/pic"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(dir / "sub.d/pic.png"));
}

TEST(driver, stream_without_images_writes_nothing_and_fails) {
    temp_dir dir;
    run_result r = convert_in(dir, gif_with_images(0), {"-d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "pic.gif:\nnumber of images 0\n");
    EXPECT_EQ(r.err, banner() + "end of GIF data stream\n");
    // The -d option renames an input after success only; with status 1 the GIF keeps its name,
    // even though the stream itself was read to its end.
    EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"pic.gif"});
}

TEST(driver, failed_stream_prints_no_count) {
    temp_dir dir;
    run_result r = convert_in(dir, bytes{'n', 'o', 'p', 'e', '!', '!', '!'}, {"-d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "pic.gif:\n");
    EXPECT_EQ(r.err, banner() + "not a GIF file\n");
    EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"pic.gif"});
}

TEST(driver, rename_moves_the_source_out_of_the_way) {
    temp_dir dir;
    // A file already has the name that the source will be moved to. The rename is expected to
    // replace it, so pic.gi_ must end up with the bytes of the GIF and not with "old".
    write_file(dir / "pic.gi_", bytes{'o', 'l', 'd'});
    bytes gif = small_gif();
    run_result r = convert_in(dir, gif, {"-dp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"pic.gi_", "pic.png"}));
    EXPECT_EQ(read_file(dir / "pic.gi_"), gif);
}

TEST(driver, rename_applies_to_the_name_actually_opened) {
    temp_dir dir;
    write_file(dir / "pic.gif", small_gif());
    write_file(dir / "PIC.GIF", small_gif());
    write_file(dir / "noname.gif", small_gif());
    // The argument "pic" matches no file of that name, so pic.gif is opened and that is the name
    // changed to pic.gi_. PIC.GIF becomes PIC.GI_, the underscore replacing the last letter
    // whatever its case. The test needs a file system that tells upper from lower case.
    run_result r = run_lumivert({"-dp", "pic", "PIC.GIF", "noname.gif"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(list_directory(dir.path),
              (std::vector<std::string>{"PIC.GI_", "PIC.png", "noname.gi_", "noname.png", "pic.gi_",
                                        "pic.png"}));
}

TEST(driver, rename_leaves_names_ending_in_underscore) {
    temp_dir dir;
    run_result r = convert_in(dir, small_gif(), {"-dp"}, "pic.gi_");
    EXPECT_EQ(r.status, 0);
    // The last character is already an underscore, so the new name would equal the old one and the
    // source stays where it is.
    EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"pic.gi_", "pic.png"}));
}

TEST(driver, output_replacing_its_own_input_is_kept_under_d) {
    // The GIF is read whole and closed before its name is opened for the PNG.
    for (auto [input, images] : {std::pair<const char*, int>{"pic.png", 1}, {"x.p01", 2}}) {
        temp_dir dir;
        run_result r = convert_in(dir, gif_with_images(images), {"-dp"}, input);
        EXPECT_EQ(r.status, 0) << input;
        EXPECT_TRUE(pngcheck_accepts(dir / input)) << input;
        std::vector<std::string> names = list_directory(dir.path);
        // The input's name now belongs to a PNG, either the first image (pic.png) or the second
        // (x.p01). Renaming under -d would move that fresh output away, so the name has to be
        // present once and no name may end in an underscore.
        EXPECT_EQ(std::count(names.begin(), names.end(), std::string(input)), 1) << input;
        for (const std::string& name : names) {
            EXPECT_NE(name.back(), '_') << input;
        }
    }
}

TEST(driver, output_that_cannot_be_created_ends_the_input) {
    temp_dir dir;
    fs::create_directory(dir / "anim.p01");
    run_result r = convert_in(dir, gif_with_images(3), {"-dp"}, "anim.gif");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("anim.p01: Is a directory\n"), std::string::npos);
    // The message is 25 characters long with its newline, so this comparison shows that it is the
    // last thing printed. The third image is not attempted: anim.p02 is absent from the listing
    // below, while anim.png, written before the failure, stays.
    EXPECT_EQ(r.err.substr(r.err.size() - 25), "anim.p01: Is a directory\n");
    EXPECT_EQ(list_directory(dir.path),
              (std::vector<std::string>{"anim.gif", "anim.p01", "anim.png"}));
    EXPECT_TRUE(pngcheck_accepts(dir / "anim.png"));
}

TEST(driver, a_failed_image_leaves_its_name_as_it_was) {
    struct failure_case {
        const char* what;
        bytes gif;
        long file_size_limit;
        std::string reading; // the second image's lines when it is read
        std::string writing; // and when it is written
    };
    const std::string write_error = "libpng error: Write Error\nsetjmp returns error condition\n";
    // The noise of 200 by 200 pixels passes 4000 bytes while rows are still being written. The 20
    // by 20 image, about 400 bytes, runs into its limit of 200 when the file is closed. The image
    // without width is refused by libpng whatever the limit is. The one-pixel images fit under
    // both limits.
    const failure_case cases[] = {
        {"full in the middle of the image data", three_images(200), 4000,
         "reading 200 by 200 GIF image\n",
         "image is grayscale\n256 colors used, highest color 255, gray, bitdepth 8\n" +
             write_error},
        {"full at the close", three_images(20), 200, "reading 20 by 20 GIF image\n",
         "image is grayscale\n198 colors used, highest color 255, gray, bitdepth 8\n"
         "pic.p01: File too large\n"},
        {"no width", three_images(0), 0, "reading 0 by 3 GIF image\nran off the end of my bits\n",
         "image is grayscale\n0 colors used, highest color 0, gray, bitdepth 1\n"
         "libpng warning: Image width is zero in IHDR\nlibpng error: Invalid IHDR data\n"
         "setjmp returns error condition\n"},
    };
    for (const failure_case& c : cases) {
        for (bool older : {false, true}) {
            temp_dir dir;
            if (older) {
                put_older_outputs(dir);
            }
            write_file(dir / "pic.gif", c.gif);
            child_setup setup;
            setup.file_size_limit = c.file_size_limit;
            run_result r = run_lumivert({"-dp", "pic.gif"}, dir.path, {}, setup);
            std::string label = std::string(c.what) + (older ? ", over older outputs" : "");
            EXPECT_EQ(r.status, 1) << label;
            EXPECT_EQ(r.out, "pic.gif:\nnumber of images 3\n") << label;
            // The three images are read first and written afterwards, so the reading lines come
            // together. The lines for colour 9 after c.writing show that a failed second image
            // does not stop the third.
            EXPECT_EQ(r.err, banner() + "reading 1 by 1 GIF image\n" + c.reading +
                                 "reading 1 by 1 GIF image\nend of GIF data stream\n"
                                 "image is grayscale\n1 colors used, highest color 7, palette, "
                                 "bitdepth 4\n" +
                                 c.writing +
                                 "image is grayscale\n1 colors used, highest color 9, palette, "
                                 "bitdepth 4\n")
                << label;
            std::vector<std::string> expected = {"pic.gif", "pic.p02", "pic.png"};
            if (older) {
                // Position 1 keeps the list sorted, between pic.gif and pic.p02. The older pic.p01
                // must survive with its bytes, while without older outputs no partial file may
                // remain under that name.
                expected.insert(expected.begin() + 1, "pic.p01");
                EXPECT_EQ(read_file(dir / "pic.p01"), bytes({'p', 'i', 'c', '.', 'p', '0', '1'}))
                    << label;
            }
            EXPECT_EQ(list_directory(dir.path), expected) << label;
            EXPECT_TRUE(pngcheck_accepts(dir / "pic.png")) << label;
            EXPECT_TRUE(pngcheck_accepts(dir / "pic.p02")) << label;
        }
    }
}

TEST(driver, an_unwritable_directory_keeps_its_older_outputs) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "directory modes do not stop root; a vanished directory covers that case";
    }
    for (bool older : {false, true}) {
        temp_dir dir;
        if (older) {
            put_older_outputs(dir);
        }
        write_file(dir / "pic.gif", three_images(20));
        std::vector<std::string> before = list_directory(dir.path);
        // Mode 0555 forbids creating, renaming and removing entries, although the files inside
        // keep their own modes. It is set after the files are written and lifted right after the
        // run, before the checks, so that the directory can be cleaned up even if one fails.
        ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
        run_result r = run_lumivert({"-dp", "pic.gif"}, dir.path);
        chmod(dir.path.c_str(), 0755);
        EXPECT_EQ(r.status, 1) << older;
        EXPECT_EQ(r.out, "pic.gif:\nnumber of images 3\n") << older;
        EXPECT_EQ(r.err.substr(r.err.size() - 27), "pic.png: Permission denied\n") << older;
        EXPECT_EQ(list_directory(dir.path), before) << older;
        if (older) {
            EXPECT_EQ(read_file(dir / "pic.png"), bytes({'p', 'i', 'c', '.', 'p', 'n', 'g'}));
        }
    }
}

TEST(driver, a_replaced_output_keeps_its_mode_but_not_its_links) {
    temp_dir dir;
    const bytes target = {'t', 'a', 'r', 'g', 'e', 't'};
    write_file(dir / "target", target);
    // Both outputs exist already, in forms that show whether they are replaced or written through:
    // pic.png is a symbolic link to target, and pic.p01 shares its file with linked. Writing
    // through either would change target or linked, so their bytes are compared afterwards.
    ASSERT_EQ(symlink("target", (dir / "pic.png").c_str()), 0);
    write_file(dir / "pic.p01", bytes{'o', 'l', 'd'});
    ASSERT_EQ(chmod((dir / "pic.p01").c_str(), 0640), 0);
    ASSERT_EQ(link((dir / "pic.p01").c_str(), (dir / "linked").c_str()), 0);
    run_result r = convert_in(dir, gif_with_images(2), {"-p"});
    EXPECT_EQ(r.status, 0);
    struct stat status;
    // Unlike stat, lstat does not follow a link, so it shows that pic.png itself has become a
    // regular file.
    ASSERT_EQ(lstat((dir / "pic.png").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(read_file(dir / "target"), target);
    ASSERT_EQ(stat((dir / "pic.p01").c_str(), &status), 0);
    // The output is a new file with a single link, yet it has taken over mode 0640 from the file
    // it replaced.
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(read_file(dir / "linked"), bytes({'o', 'l', 'd'}));
    EXPECT_TRUE(pngcheck_accepts(dir / "pic.png"));
    EXPECT_TRUE(pngcheck_accepts(dir / "pic.p01"));
}

TEST(driver, an_image_abandoned_without_r_fails_the_input) {
    bytes gif = gif_start(gray_ramp(4));
    std::vector<uint8_t> whole(16, 1);
    put_image(gif, 4, 4, whole, 2);
    put_image_descriptor(gif, 0, 0, 4, 4);
    // The descriptor promises 4 * 4 = 16 pixels but the data holds 6, so the image breaks off
    // early. The stream stays well formed, and the third image can still be read.
    put_image_data(gif, 2, lzw_encode({0, 1, 2, 3, 0, 1}, 2));
    put_image(gif, 4, 4, whole, 2);
    put_trailer(gif);
    const std::string reading = "reading 4 by 4 GIF image\n";
    const std::string summary =
        "image reading error, use option -r to recover 1 complete image and partial data of a "
        "broken image\n";

    temp_dir dir;
    run_result r = convert_in(dir, gif, {"-dp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "pic.gif:\n");
    EXPECT_EQ(r.err, banner() + reading + reading + summary + reading + "end of GIF data stream\n");
    // Without -r even the two complete images are not written, and no count is printed. With -r,
    // below, all three are written, the run succeeds and the source is renamed.
    EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"pic.gif"});

    temp_dir salvaged;
    r = convert_in(salvaged, gif, {"-dpr"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "pic.gif:\nnumber of images 3\n");
    EXPECT_EQ(list_directory(salvaged.path),
              (std::vector<std::string>{"pic.gi_", "pic.p01", "pic.p02", "pic.png"}));
}

TEST(driver, failed_write_over_its_own_input_keeps_the_gif) {
    for (const failing_write& c : failing_writes("pic.png: File too large\n")) {
        temp_dir dir;
        write_file(dir / "pic.png", c.gif);
        child_setup setup;
        // The limit is part of the child's setup, so the input, written by the test itself, may be
        // larger than 60 bytes. The output has the input's name: a write that went straight to it
        // would have destroyed the GIF by the time it failed.
        setup.file_size_limit = 60;
        run_result r = run_lumivert({"-dp", "pic.png"}, dir.path, {}, setup);
        EXPECT_EQ(r.status, 1);
        ASSERT_GE(r.err.size(), c.tail.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.tail.size()), c.tail);
        EXPECT_EQ(read_file(dir / "pic.png"), c.gif);
        EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"pic.png"});
    }
}

TEST(driver, output_over_its_own_input_keeps_the_input_permissions) {
    temp_dir dir;
    write_file(dir / "pic.png", small_gif());
    ASSERT_EQ(chmod((dir / "pic.png").c_str(), 0640), 0);
    run_result r = run_lumivert({"-p", "pic.png"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(pngcheck_accepts(dir / "pic.png"));
    struct stat status;
    ASSERT_EQ(stat((dir / "pic.png").c_str(), &status), 0);
    // The GIF's mode has to pass to the PNG that takes its name, instead of the default mode for
    // new files.
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"pic.png"});
}

TEST(driver, an_ending_signal_removes_the_unfinished_output) {
    bytes gif = gif_start(gray_ramp(256));
    // The 1600 * 1600 = 2560000 noise bytes keep the writer busy long enough for the signal to
    // arrive before it is done.
    put_noise_image(gif, 1600);
    put_trailer(gif);
    struct signal_case {
        int signal_number;
        bool apng;
    };
    for (signal_case c :
         {signal_case{SIGTERM, false}, signal_case{SIGINT, false}, signal_case{SIGHUP, false},
          signal_case{SIGPIPE, false}, signal_case{SIGTERM, true}, signal_case{SIGINT, true}}) {
        std::string label = std::string(strsignal(c.signal_number)) + (c.apng ? ", apng" : "");
        temp_dir dir;
        const std::string output = c.apng ? "pic.apng" : "pic.png";
        const bytes older = {'o', 'l', 'd'};
        write_file(dir / output, older);
        write_file(dir / "pic.gif", gif);
        child_setup setup;
        setup.apng = c.apng;
        setup.signal_while_writing = c.signal_number;
        // One thread, so that the image is still being written when the first progress line
        // arrives: with every core it can be finished before the test stops it.
        setup.environment = {"LUMIVERT_THREADS=1"};
        run_result r = run_lumivert({c.apng ? std::string("-s") : std::string("-d"), "pic.gif"},
                                    dir.path, {}, setup);
        // The status follows the shell's convention for a process ended by a signal, for example
        // 128 + 15 = 143 for SIGTERM.
        EXPECT_EQ(r.status, 128 + c.signal_number) << label;
        ASSERT_EQ(r.files_while_writing.size(), 3u) << label;
        // During the write there are three files: the input, the older output and the unfinished
        // one under a .lumivert- name. The dot sorts before letters, which puts that one first.
        // Searching backwards from position 0 can match at the start only, so this is a prefix
        // test.
        EXPECT_EQ(r.files_while_writing[0].rfind(".lumivert-", 0), 0u) << label;
        std::vector<std::string> expected = {"pic.gif", output};
        // The order depends on the case: pic.apng sorts before pic.gif, but pic.png after it.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(list_directory(dir.path), expected) << label;
        EXPECT_EQ(read_file(dir / output), older) << label;
    }
}
