// The long options --out-dir, --info and --quiet of both programs: what each one prints and
// writes, how each is refused, and that beside them the letters make the very files they make
// alone.
#include <filesystem>
#include <map>
#include <sys/stat.h>

#include "e2e.h"
#include "fixtures.h"

namespace {

using file_map = std::map<std::string, bytes>;

// Every file in `directory` but `except`, with its bytes.
file_map files_in(const std::string& directory, const std::string& except = "") {
    file_map files;
    for (const std::string& name : list_directory(directory)) {
        if (name != except) {
            files[name] = read_file(directory + "/" + name);
        }
    }
    return files;
}

run_result run_in(const temp_dir& dir, const std::vector<std::string>& args, bool apng = false,
                  const stdin_source& input = {}) {
    child_setup setup;
    setup.apng = apng;
    return run_lumivert(args, dir.path, input, setup);
}

// A 4x3 screen with a 4-colour global table, background 2 and aspect byte 49; a first image
// at (1,1) with a Graphic Control Extension (disposal 2, delay 25, transparent index 1), a second
// interlaced with an 8-colour local table and no Graphic Control Extension.
bytes two_image_gif(int loop_count) {
    bytes gif;
    put_header(gif);
    put_screen(gif, 4, 3, 0x81, 2, 49);
    put_colour_table(gif, {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}});
    if (loop_count >= 0) {
        put_loop(gif, loop_count);
    }
    put_graphic_control(gif, 0x09, 25, 1);
    put_image(gif, 2, 2, {0, 1, 2, 3}, 2, 0, {}, 1, 1);
    put_image(gif, 3, 2, {7, 6, 5, 4, 3, 2}, 3, 0xC2, gray_ramp(8));
    put_trailer(gif);
    return gif;
}

const std::string small_gif_facts =
    "stream version=89a screen=1x1 background=0 aspect=0 global_colours=4 loop=none images=1\n"
    "image 1 size=2x2 position=0,0 interlaced=no delay=0 disposal=0 transparent=none colours=4 "
    "local_table=no\n";

const std::string two_image_facts =
    " screen=4x3 background=2 aspect=49 global_colours=4 loop=3 images=2\n"
    "image 1 size=2x2 position=1,1 interlaced=no delay=25 disposal=2 transparent=1 colours=4 "
    "local_table=no\n"
    "image 2 size=3x2 position=0,0 interlaced=yes delay=0 disposal=0 transparent=none "
    "colours=8 local_table=yes\n";

// The variants whose files --out-dir and --quiet must not change.
struct variant {
    bool apng;
    std::vector<std::string> letters;
};
const variant variants[] = {
    {false, {}}, {false, {"-i", "-h", "-s"}}, {false, {"-r"}}, {true, {}}, {true, {"-r", "-p"}}};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

} // namespace

// Under --out-dir (either spelling) and under --quiet every fixture, whole or cut short, gives the
// files and the status it gives without them, byte for byte: --out-dir puts them in the folder
// and leaves the input's own alone, with the messages unchanged; --quiet prints nothing at all
// for an input that converts, and one line naming the input for one that fails.
TEST(long_options, out_dir_and_quiet_leave_the_files_as_the_letters_make_them) {
    std::vector<named_fixture> inputs;
    for (const named_fixture& f : fixture_gifs()) {
        inputs.push_back(f);
        inputs.push_back(
            {f.name + "/half", bytes(f.gif.begin(), f.gif.begin() + f.gif.size() / 2)});
    }
    for (const named_fixture& f : inputs) {
        for (const variant& v : variants) {
            SCOPED_TRACE(f.name + (v.apng ? " apng" : " png"));
            temp_dir plain;
            write_file(plain / "pic.gif", f.gif);
            run_result expected = run_in(plain, with(v.letters, {"pic.gif"}), v.apng);
            file_map outputs = files_in(plain.path, "pic.gif");

            for (const std::vector<std::string>& option :
                 {std::vector<std::string>{"--out-dir", "out"}, {"--out-dir=out/"}}) {
                temp_dir dir;
                write_file(dir / "pic.gif", f.gif);
                std::filesystem::create_directory(dir / "out");
                run_result r = run_in(dir, with(with(v.letters, option), {"pic.gif"}), v.apng);
                EXPECT_EQ(r.status, expected.status);
                EXPECT_EQ(r.out, expected.out);
                EXPECT_EQ(r.err, expected.err);
                EXPECT_EQ(files_in(dir / "out"), outputs);
                EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"out", "pic.gif"}));
            }

            temp_dir quiet;
            write_file(quiet / "pic.gif", f.gif);
            run_result r = run_in(quiet, with(with({"--quiet"}, v.letters), {"pic.gif"}), v.apng);
            EXPECT_EQ(r.status, expected.status);
            EXPECT_EQ(r.out, "");
            if (expected.status == 0) {
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.err.rfind("pic.gif: ", 0), 0u) << r.err;
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            }
            EXPECT_EQ(files_in(quiet.path, "pic.gif"), outputs);
        }
    }
}

TEST(long_options, out_dir_keeps_the_names_and_the_refusals) {
    // Several inputs from several folders, and standard input, all land in the one folder; -d
    // renames each input where it is.
    temp_dir dir;
    std::filesystem::create_directories(dir / "a/b");
    std::filesystem::create_directory(dir / "-out");
    write_file(dir / "a/b/anim.gif", two_image_gif(0));
    write_file(dir / "one_GIF", small_gif());
    run_result r = run_in(dir, {"-dp", "--out-dir", "-out", "a/b/anim", "one_GIF"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_directory(dir / "-out"),
              (std::vector<std::string>{"anim.p01", "anim.png", "one.png"}));
    EXPECT_EQ(list_directory(dir / "a/b"), std::vector<std::string>{"anim.gi_"});
    EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"-out", "a", "one_GI_"}));
    bytes gif = small_gif();
    r = run_in(dir, {"--out-dir", "a"}, true,
               {stdin_kind::pipe_data, std::string(gif.begin(), gif.end())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_directory(dir / "a"), (std::vector<std::string>{"b", "noname.apng"}));

    // What cannot be replaced beside the input cannot be in the folder either, and a failed
    // output leaves no temporary file.
    temp_dir busy;
    write_file(busy / "pic.gif", small_gif());
    std::filesystem::create_directories(busy / "out/pic.png");
    r = run_in(busy, {"-p", "--out-dir", "out", "pic.gif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner() + "reading 2 by 2 GIF image\nend of GIF data stream\n" +
                         "out/pic.png: Is a directory\n");
    EXPECT_EQ(list_directory(busy / "out"), std::vector<std::string>{"pic.png"});

    // The input's own folder, however it is spelt, is beside the input: a GIF that has its
    // output's name is replaced by it and never renamed, and an animation that has its output's
    // name is refused.
    for (const char* own : {".", "./", "../own"}) {
        temp_dir parent;
        std::filesystem::create_directory(parent / "own");
        std::string folder = parent / "own";
        write_file(folder + "/pic.png", small_gif());
        write_file(folder + "/clip.apng", small_gif());
        child_setup setup;
        r = run_lumivert({"-dp", "--out-dir", own, "pic.png"}, folder, {}, setup);
        EXPECT_EQ(r.status, 0) << own;
        EXPECT_EQ(list_directory(folder), (std::vector<std::string>{"clip.apng", "pic.png"}));
        EXPECT_TRUE(pngcheck_accepts(folder + "/pic.png"));
        setup.apng = true;
        r = run_lumivert({"--out-dir", own, "clip.apng"}, folder, {}, setup);
        EXPECT_EQ(r.status, 1) << own;
        EXPECT_EQ(r.err, banner() + "clip.apng: the input has its output's name, not converted\n");
    }
}

// A folder that is not one is refused before any input is read, with the system's reason; a
// missing folder is a usage error like a refused letter.
TEST(long_options, out_dir_refusals_convert_nothing) {
    struct refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string usage = expected_usage;
    const refusal cases[] = {
        {{"--out-dir", "none", "pic.gif"}, "--out-dir none: No such file or directory\n"},
        {{"--out-dir=pic.gif", "pic.gif"}, "--out-dir pic.gif: Not a directory\n"},
        {{"-p", "--out-dir", "pic.gif/x", "pic.gif"}, "--out-dir pic.gif/x: Not a directory\n"},
        {{"--out-dir"}, "option `--out-dir' needs a folder\n" + usage},
        {{"--out-dir=", "pic.gif"}, "option `--out-dir' needs a folder\n" + usage},
        {{"--out-dir", "", "pic.gif"}, "option `--out-dir' needs a folder\n" + usage},
        {{"--out-dir", "pic.gif"}, "--out-dir pic.gif: Not a directory\n"},
    };
    for (const refusal& c : cases) {
        for (bool apng : {false, true}) {
            temp_dir dir;
            write_file(dir / "pic.gif", small_gif());
            run_result r = run_in(dir, c.args, apng, {stdin_kind::terminal, ""});
            EXPECT_EQ(r.status, 1) << c.args[0];
            EXPECT_EQ(r.out, "");
            std::string err = c.err;
            if (apng && err.find("usage:") != std::string::npos) {
                err = err.substr(0, err.find("usage:")) + expected_apng_usage;
            }
            EXPECT_EQ(r.err, banner() + err);
            EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"pic.gif"});
        }
    }
}

TEST(long_options, info_prints_a_line_for_the_stream_and_one_per_image) {
    temp_dir dir;
    write_file(dir / "anim.gif", two_image_gif(3));
    write_file(dir / "pic", small_gif());
    const std::string anim = "anim.gif:\nstream version=89a" + two_image_facts;
    const std::string pic = "pic:\n" + small_gif_facts;
    // The letters change nothing, and nothing is written or renamed.
    for (bool apng : {false, true}) {
        run_result r = run_in(dir, {apng ? "-s" : "-d", "--info", "-r", "anim", "pic"}, apng);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, anim + pic);
        EXPECT_EQ(r.err, banner());
        EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"anim.gif", "pic"}));
    }
    run_result r = run_in(dir, {"--quiet", "--info"}, false, {stdin_kind::file, dir / "pic"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "stdin:\n" + small_gif_facts);
    EXPECT_EQ(r.err, "");

    // A loop count of 0 loops forever; a version is shown as written, a space or an odd byte as
    // \xNN so that the fields still split at spaces.
    bytes forever = two_image_gif(0);
    forever[4] = ' ';
    forever[5] = 0x01;
    write_file(dir / "forever.gif", forever);
    r = run_in(dir, {"--info", "forever.gif"});
    std::string facts = two_image_facts;
    facts.replace(facts.find("loop=3"), 6, "loop=forever");
    EXPECT_EQ(r.out, "forever.gif:\nstream version=8\\x20\\x01" + facts);
}

// A stream the probe stops on prints what was read up to its fault and then the reason, naming
// the input as given; the status is 1, and the next input is still read.
TEST(long_options, info_reports_a_stream_it_stops_on) {
    temp_dir dir;
    bytes cut = two_image_gif(3);
    cut.resize(cut.size() - 6);
    write_file(dir / "cut.gif", cut);
    write_file(dir / "text.gif", bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o'});
    write_file(dir / "good.gif", small_gif());
    run_result r = run_in(dir, {"--info", "cut", "missing", "text.gif", "good.gif"});
    EXPECT_EQ(r.status, 1);
    // The image the cut falls in is counted, and the reason is the conversion's.
    EXPECT_EQ(r.out, "cut.gif:\nstream version=89a" + two_image_facts + "text.gif:\ngood.gif:\n" +
                         small_gif_facts);
    EXPECT_EQ(r.err, banner() +
                         "cut: image reading error, use option -r to recover 1 complete image\n" +
                         "missing: No such file or directory\n" + "text.gif: not a GIF file\n");
    EXPECT_EQ(list_directory(dir.path),
              (std::vector<std::string>{"cut.gif", "good.gif", "text.gif"}));
}

// --quiet prints no banner, heading, count, colour line or progress; each input that fails gets
// one line, naming it as given, with the first reason; usage errors are printed as always.
TEST(long_options, quiet_prints_one_line_per_failed_input) {
    temp_dir dir;
    write_file(dir / "good.gif", small_gif());
    bytes cut = small_gif();
    cut.resize(cut.size() - 4);
    write_file(dir / "cut.gif", cut);
    write_file(dir / "empty.gif", bytes{});
    std::filesystem::create_directory(dir / "ren.gi_");
    write_file(dir / "ren.gif", small_gif());
    std::filesystem::create_directory(dir / "busy.png");
    write_file(dir / "busy.gif", small_gif());
    run_result r =
        run_in(dir, {"--quiet", "-d", "good", "cut.gif", "none", "empty.gif", "ren.gif", "busy"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cut.gif: EOF / read error on image data\n"
                     "none: No such file or directory\n"
                     "empty.gif: error reading magic number\n"
                     "ren.gif: cannot rename to ren.gi_: Is a directory\n"
                     "busy: busy.png: Is a directory\n");
    EXPECT_EQ(list_directory(dir.path),
              (std::vector<std::string>{"busy.gif", "busy.png", "cut.gif", "empty.gif", "good.gi_",
                                        "good.png", "ren.gi_", "ren.gif", "ren.png"}));

    bytes gif = small_gif();
    temp_dir piped;
    r = run_in(piped, {"--quiet"}, true,
               {stdin_kind::pipe_data, std::string(gif.begin(), gif.end())});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(list_directory(piped.path), std::vector<std::string>{"noname.apng"});
    r = run_in(piped, {"--quiet"}, true, {stdin_kind::null_device, ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stdin: error reading magic number\n");
    r = run_in(piped, {"--quiet", "-x"}, false, {stdin_kind::terminal, ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("unknown option char `x'\n") + expected_usage);
    r = run_in(piped, {"--quiet"}, true, {stdin_kind::terminal, ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expected_apng_usage);
}

// Long options come among the letter groups, in any order, before the first name; a value may
// begin with '-'; after the first name every argument is a name. An unknown long option, or a
// flag given a value, is refused like an unknown letter, with its name.
TEST(long_options, long_options_mix_with_letters_and_are_refused_by_name) {
    temp_dir dir;
    write_file(dir / "pic.gif", small_gif());
    std::filesystem::create_directory(dir / "-o");
    run_result r = run_in(dir, {"-p", "--quiet", "-s", "--out-dir", "-o", "pic.gif", "--info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--info: No such file or directory\n");
    EXPECT_EQ(list_directory(dir / "-o"), std::vector<std::string>{"pic.png"});

    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    const refusal cases[] = {
        {{"--helpme"}, "unknown option `--helpme'"},
        {{"--colour=red", "pic.gif"}, "unknown option `--colour'"},
        {{"-p", "--bogus", "--help"}, "unknown option `--bogus'"},
        {{"--out_dir", "x"}, "unknown option `--out_dir'"},
        {{"--=x"}, "unknown option `--'"},
        {{"-p", "--version=2"}, "option `--version' takes no value"},
        {{"--info=yes", "pic.gif"}, "option `--info' takes no value"},
        {{"--quiet=", "pic.gif"}, "option `--quiet' takes no value"},
    };
    for (const refusal& c : cases) {
        for (bool apng : {false, true}) {
            temp_dir fresh;
            write_file(fresh / "pic.gif", small_gif());
            r = run_in(fresh, c.args, apng);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err,
                      banner() + c.message + "\n" + (apng ? expected_apng_usage : expected_usage));
            EXPECT_EQ(list_directory(fresh.path), std::vector<std::string>{"pic.gif"});
        }
    }
}
