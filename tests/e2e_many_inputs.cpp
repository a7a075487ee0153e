// Many inputs named in one process, the next ones read while the earlier ones compress: the
// messages (each stream alone and both interleaved), the file names, the bytes and the status
// are those of converting each input alone, one after the other, at every thread count.
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"

namespace {

bytes icon_gif(uint32_t seed, int colours) {
    std::vector<rgb> table;
    for (int i = 0; i < colours; ++i) {
        table.push_back(rgb{static_cast<uint8_t>(seed * 37 + i * 11), static_cast<uint8_t>(i * 23),
                            static_cast<uint8_t>(255 - i * 5)});
    }
    std::vector<uint8_t> pixels(48 * 40);
    for (uint8_t& pixel : pixels) {
        pixel = static_cast<uint8_t>(next_random(seed) % colours);
    }
    bytes gif = gif_start(table);
    put_image(gif, 48, 40, pixels, colours <= 4 ? 2 : 4);
    put_trailer(gif);
    return gif;
}

bytes three_images_gif() {
    bytes gif = gif_start(gray_ramp(16));
    for (int image = 0; image < 3; ++image) {
        put_comment(gif, "frame " + std::to_string(image));
        std::vector<uint8_t> pixels(30 * 20);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<uint8_t>((i + image * 3) % 16);
        }
        put_image(gif, 30, 20, pixels, 4);
    }
    put_trailer(gif);
    return gif;
}

struct named_file {
    std::string name;
    bytes data;
};

// What a folder holds, name and bytes (a folder and a link by name alone).
std::vector<named_file> folder_contents(const std::string& folder) {
    std::vector<named_file> files;
    for (const std::string& name : list_directory(folder)) {
        struct stat status;
        bool regular =
            lstat((folder + "/" + name).c_str(), &status) == 0 && S_ISREG(status.st_mode);
        files.push_back({name, regular ? read_file(folder + "/" + name) : bytes{}});
    }
    return files;
}

bool same_contents(const std::vector<named_file>& a, const std::vector<named_file>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].data != b[i].data) {
            return false;
        }
    }
    return true;
}

std::string names_of(const std::vector<named_file>& files) {
    std::string names;
    for (const named_file& file : files) {
        names += file.name + " ";
    }
    return names;
}

void write_inputs(const temp_dir& dir) {
    bytes broken = icon_gif(9, 16);
    broken.resize(broken.size() - 20);
    for (int i = 0; i < 12; ++i) {
        write_file(dir / ("icon" + std::to_string(i) + ".gif"), icon_gif(i, i % 2 == 0 ? 16 : 4));
    }
    write_file(dir / "anim.gif", three_images_gif());
    write_file(dir / "broken.gif", broken);
    write_file(dir / "text.gif", bytes{'n', 'o', 't', ' ', 'a', ' ', 'G', 'I', 'F'});
    write_file(dir / "big.gif", large_noise(700, 500));
    write_file(dir / "bare", icon_gif(40, 16));
    mkdir((dir / "sub").c_str(), 0755);
    write_file(dir / "sub/icon0.gif", icon_gif(41, 4));
    if (symlink("icon3.gif", (dir / "link.gif").c_str()) != 0) {
        ADD_FAILURE() << "symlink";
    }
}

// The inputs in order: good and broken files, several images, a missing name, a name found with
// .gif, and inputs that read what an earlier one writes or renames: its outputs, its -d name, the
// same file twice, a link to the one before, another folder's file of the same name.
const std::vector<std::string> inputs = {
    "icon0.gif",   "icon1.gif", "anim.gif",   "broken.gif",    "icon2.gif",
    "missing.gif", "icon3",     "link.gif",   "text.gif",      "big.gif",
    "icon4.gif",   "icon0.png", "icon0.apng", "icon1.gi_",     "icon5.gif",
    "icon5.gif",   "bare",      "anim.p01",   "sub/icon0.gif", "icon6.gif",
    "icon7.gif",   "icon8.gif", "icon9.gif",  "icon10.gif",    "icon11.gif",
};

std::string without_banner(const std::string& text) {
    std::string line = banner();
    return text.compare(0, line.size(), line) == 0 ? text.substr(line.size()) : text;
}

} // namespace

TEST(many_inputs, one_process_gives_the_messages_names_and_bytes_of_each_input_alone) {
    struct run_case {
        bool apng;
        std::vector<std::string> options;
    };
    const run_case cases[] = {
        {false, {}},           {false, {"-d"}}, {false, {"-d", "--quiet"}},
        {false, {"-p", "-i"}}, {true, {}},      {true, {"-r", "-s"}},
    };
    for (const run_case& run : cases) {
        const std::vector<std::string>& options = run.options;
        std::string label = run.apng ? "apng " : "";
        for (const std::string& option : options) {
            label += option + " ";
        }
        // Each input alone, in order, in the same folder: the messages of all, both streams
        // alone and interleaved, the status of any failure, the files left.
        temp_dir alone;
        temp_dir alone_merged;
        write_inputs(alone);
        write_inputs(alone_merged);
        std::string out;
        std::string err;
        std::string merged;
        int status = 0;
        for (const std::string& input : inputs) {
            std::vector<std::string> args = options;
            args.push_back(input);
            child_setup setup;
            setup.apng = run.apng;
            setup.environment.push_back("LUMIVERT_THREADS=1");
            run_result r = run_lumivert(args, alone.path, {}, setup);
            out += r.out;
            err += without_banner(r.err);
            status |= r.status;
            setup.merge_stderr = true;
            merged += without_banner(run_lumivert(args, alone_merged.path, {}, setup).out);
        }
        ASSERT_EQ(status, 1) << label;
        std::vector<std::string> args = options;
        args.insert(args.end(), inputs.begin(), inputs.end());
        for (const char* threads : {"1", "2", "3", "16"}) {
            temp_dir dir;
            write_inputs(dir);
            child_setup setup;
            setup.apng = run.apng;
            setup.environment.push_back(std::string("LUMIVERT_THREADS=") + threads);
            run_result r = run_lumivert(args, dir.path, {}, setup);
            EXPECT_EQ(r.status, status) << label << threads;
            EXPECT_EQ(r.out, out) << label << threads;
            EXPECT_EQ(without_banner(r.err), err) << label << threads;
            std::vector<named_file> left = folder_contents(dir.path);
            std::vector<named_file> expected = folder_contents(alone.path);
            EXPECT_TRUE(same_contents(left, expected))
                << label << threads << ": " << names_of(left) << "\nagainst " << names_of(expected);
            EXPECT_TRUE(same_contents(folder_contents(dir / "sub"), folder_contents(alone / "sub")))
                << label << threads;

            temp_dir merged_dir;
            write_inputs(merged_dir);
            setup.merge_stderr = true;
            EXPECT_EQ(without_banner(run_lumivert(args, merged_dir.path, {}, setup).out), merged)
                << label << threads;
        }
    }
}

// The outputs of the inputs before an --out-dir input of the same name are replaced in input
// order, as when each is converted alone.
TEST(many_inputs, outputs_of_the_same_name_in_one_folder_keep_input_order) {
    for (const char* threads : {"1", "3", "16"}) {
        temp_dir dir;
        mkdir((dir / "a").c_str(), 0755);
        mkdir((dir / "b").c_str(), 0755);
        mkdir((dir / "out").c_str(), 0755);
        std::vector<std::string> args = {"--out-dir", "out"};
        for (int i = 0; i < 6; ++i) {
            std::string name =
                std::string(i % 2 == 0 ? "a" : "b") + "/pic" + std::to_string(i / 2) + ".gif";
            write_file(dir / name, icon_gif(100 + i, 16));
            args.push_back(name);
        }
        child_setup setup;
        setup.environment.push_back(std::string("LUMIVERT_THREADS=") + threads);
        run_result r = run_lumivert(args, dir.path, {}, setup);
        ASSERT_EQ(r.status, 0) << r.err;
        for (int i = 0; i < 3; ++i) {
            temp_dir alone;
            write_file(alone / "pic.gif", icon_gif(100 + 2 * i + 1, 16));
            ASSERT_EQ(run_lumivert({"pic.gif"}, alone.path).status, 0);
            EXPECT_EQ(read_file(dir / ("out/pic" + std::to_string(i) + ".png")),
                      read_file(alone / "pic.png"))
                << threads << " " << i;
        }
    }
}

// Under a low limit of descriptors, what many inputs in one process keep open (each input in
// flight, and the older outputs each holds across its renames) leaves every input the files it
// opens when it runs alone: animations converted again, each replacing twenty older outputs.
TEST(many_inputs, a_low_descriptor_limit_fails_no_input_that_succeeds_alone) {
    std::vector<std::string> args = {"-p"};
    for (int i = 0; i < 8; ++i) {
        args.push_back("anim" + std::to_string(i) + ".gif");
    }
    auto write_animations = [](const temp_dir& dir) {
        bytes gif = gif_start(gray_ramp(16));
        for (int image = 0; image < 20; ++image) {
            put_image(gif, 4, 4, std::vector<uint8_t>(16, static_cast<uint8_t>(image % 16)), 4);
        }
        put_trailer(gif);
        for (int i = 0; i < 8; ++i) {
            write_file(dir / ("anim" + std::to_string(i) + ".gif"), gif);
        }
        ASSERT_EQ(run_lumivert({"anim0.gif", "anim1.gif", "anim2.gif", "anim3.gif", "anim4.gif",
                                "anim5.gif", "anim6.gif", "anim7.gif"},
                               dir.path)
                      .status,
                  0);
    };
    for (long limit : {20L, 40L, 100L}) {
        temp_dir alone;
        write_animations(alone);
        std::string err;
        for (size_t k = 1; k < args.size(); ++k) {
            child_setup setup;
            setup.descriptor_limit = limit;
            run_result r = run_lumivert({"-p", args[k]}, alone.path, {}, setup);
            ASSERT_EQ(r.status, 0) << limit << r.err;
            err += without_banner(r.err);
        }
        temp_dir dir;
        write_animations(dir);
        child_setup setup;
        setup.descriptor_limit = limit;
        setup.environment.push_back("LUMIVERT_THREADS=4");
        run_result r = run_lumivert(args, dir.path, {}, setup);
        EXPECT_EQ(r.status, 0) << limit;
        EXPECT_EQ(without_banner(r.err), err) << limit;
        EXPECT_TRUE(same_contents(folder_contents(dir.path), folder_contents(alone.path))) << limit;
    }
}

// An address-space limit that the inputs fit one after the other in one process, every thread
// count fits too: an input that runs out of memory beside others is converted again alone, and
// the threads of the inputs in flight give their stacks back.
TEST(many_inputs, an_address_space_limit_that_one_by_one_fits_the_overlap_fits) {
    if (instrumented_run()) {
        GTEST_SKIP() << "address-space limits mean nothing under a sanitizer or valgrind";
    }
    std::vector<std::string> args = {"-p", "-d"};
    for (int i = 0; i < 6; ++i) {
        args.push_back("noise" + std::to_string(i) + ".gif");
    }
    auto write_noise = [](const temp_dir& dir) {
        for (int i = 0; i < 6; ++i) {
            write_file(dir / ("noise" + std::to_string(i) + ".gif"), large_noise(700 + i, 500));
        }
    };
    int fitted = 0;
    for (long mebibytes = 20; mebibytes <= 40; mebibytes += 4) {
        temp_dir one_by_one;
        write_noise(one_by_one);
        child_setup setup;
        setup.address_space_limit = mebibytes << 20;
        setup.environment.push_back("LUMIVERT_THREADS=1");
        run_result alone = run_lumivert(args, one_by_one.path, {}, setup);
        if (alone.status != 0) {
            continue;
        }
        ++fitted;
        for (const char* threads : {"2", "4", "16"}) {
            temp_dir dir;
            write_noise(dir);
            setup.environment.back() = std::string("LUMIVERT_THREADS=") + threads;
            run_result r = run_lumivert(args, dir.path, {}, setup);
            EXPECT_EQ(r.status, 0) << mebibytes << " MiB, " << threads;
            EXPECT_EQ(without_banner(r.err), without_banner(alone.err))
                << mebibytes << " MiB, " << threads;
            EXPECT_TRUE(same_contents(folder_contents(dir.path), folder_contents(one_by_one.path)))
                << mebibytes << " MiB, " << threads;
        }
    }
    EXPECT_GT(fitted, 0);
}
