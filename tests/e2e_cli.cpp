/*
 * Runs the command-line programs in fresh temporary folders and compares exit status, output
 * streams and folder contents with expectations. The cases cover option parsing, the choice of
 * input, failed opens, help and version, and standard streams that are full or closed. A
 * child_setup picks the program and arranges its descriptors or environment; the run comes back as
 * a run_result. Expected messages are joined from banner(), small_gif_err() and expected_usage, so
 * a change of wording there reaches many tests. Where a test asks what a special condition
 * changes, it runs the plain case first and compares against that.
 */
#include <filesystem>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"

namespace {

const std::string usage_after_banner = expected_usage;

// The help is the usage with its first line naming every letter, -d told as the rename it is
// (the usage keeps its historic "delete"), and the long options after the letters.
std::string help_from_usage(const std::string& usage, const std::string& first_lines) {
    // Copying starts after the first newline, so first_lines takes the place of exactly one line
    // and must end in a newline itself. It may hold more than one line: both callers pass two.
    std::string help = first_lines + usage.substr(usage.find('\n') + 1);
    const std::string deletes = "       -d delete source GIF files after successful conversion\n";
    size_t at = help.find(deletes);
    // A usage without this -d line goes on unchanged, so the function also serves a program whose
    // letters do not include d, such as lumivert-apng with -prst.
    if (at != std::string::npos) {
        help.replace(at, deletes.size(),
                     "       -d rename each source GIF file after its successful conversion, its "
                     "last\n"
                     "          character replaced by _ (pic.gif becomes pic.gi_)\n");
    }
    // The + 1 lands between the two newlines, so the long options follow the last option line and
    // the blank line stays below them. The anchor text has to be in the usage: without it find
    // returns npos, npos + 1 wraps to 0, and the options would land at the top of the help.
    help.insert(help.find("\n\n       if no source") + 1,
                "       --help    print this text on standard output and exit\n"
                "       --version print the version line on standard output and exit\n"
                "       --info    print what each GIF holds, a line for the stream and one per\n"
                "                 image, on standard output, and write nothing\n"
                "       --quiet   print only the failures, one line per input that fails\n"
                "       --out-dir DIR\n"
                "                 write the outputs in the folder DIR instead of beside each "
                "input\n"

                "       --smallest the same images in smaller files: filters tried on samples,\n"
                "                 libdeflate's strongest level on every core (takes longer)\n");
    return help;
}

} // namespace

// The refused letter -q ends the run right after the banner, so no input file is needed.
TEST(cli, banner_names_the_build) {
    temp_dir dir;
    run_result r = run_lumivert({"-q"}, dir.path);
    // The + 1 keeps the newline, which the regular expression below also asks for.
    std::string first_line = r.err.substr(0, r.err.find('\n') + 1);
    EXPECT_EQ(first_line, banner());
    // The class [ 1-3] allows a space because a single-digit day is padded to two characters, as
    // the compiler's __DATE__ does ("Mar  5"). regex_match must cover the whole line, so extra
    // text before the newline fails too.
    std::regex form("lumivert 0\\.6 \\(beta\\) compiled [A-Z][a-z][a-z] [ 1-3][0-9] [0-9]{4} "
                    "with libpng-[0-9.]+ and zlib-[0-9.]+\n");
    EXPECT_TRUE(std::regex_match(first_line, form)) << first_line;
}

TEST(cli, refused_option_letters_stop_everything) {
    struct refusal {
        std::vector<std::string> args;
        char letter;
    };
    // Each case puts the bad letter somewhere else: alone, behind a good letter (-dx), in a later
    // group (-s3), or after a lone "-", which therefore does not end the options. "-help" is read
    // as letters, h passing and e being refused. A bad letter before --help or --quiet wins over
    // it, since arguments are taken in order.
    const refusal cases[] = {
        {{"-q", "pic.gif"}, 'q'}, {{"-D"}, 'D'},        {{"--"}, '-'},
        {{"-dx"}, 'x'},           {{"-p", "-s3"}, '3'}, {{"-", "-hI", "pic.gif"}, 'I'},
        {{"-x", "--help"}, 'x'},  {{"-help"}, 'e'},     {{"-x", "--quiet"}, 'x'},
    };
    for (const refusal& c : cases) {
        temp_dir dir;
        write_file(dir / "pic.gif", small_gif());
        run_result r = run_lumivert(c.args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, banner() + "unknown option char `" + c.letter + "'\n" + expected_usage);
        // The source is neither converted nor renamed, even when -d was accepted before the bad
        // letter, as in -dx.
        EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"pic.gif"});
    }
}

TEST(cli, terminal_on_standard_input_gets_the_usage) {
    // The first element names its type because a nested brace list such as {"-"} has none to
    // deduce the loop's list from. No argument, a lone "-" and "-" after other options must all
    // mean standard input.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"-"}, {"-p", "-"}}) {
        temp_dir dir;
        run_result r = run_lumivert(args, dir.path, {stdin_kind::terminal, ""});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, banner() + expected_usage);
        EXPECT_TRUE(list_directory(dir.path).empty());
    }
}

TEST(cli, redirected_standard_input_is_converted_to_noname_png) {
    // The input lives in a folder of its own, so the listing of the working folder shows just what
    // the program wrote.
    temp_dir source;
    write_file(source / "in.gif", small_gif());
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"-"}}) {
        temp_dir dir;
        run_result r = run_lumivert(args, dir.path, {stdin_kind::file, source / "in.gif"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "stdin:\nnumber of images 1\n" + progress(2));
        EXPECT_EQ(r.err, banner() + small_gif_err());
        EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"noname.png"});
        EXPECT_TRUE(pngcheck_accepts(dir / "noname.png"));
    }
}

// With -d a source would be renamed, but a pipe has no name to change: the conversion succeeds and
// noname.png is the one file left. The letter p also silences the progress display, so standard
// output ends after the image count.
TEST(cli, piped_standard_input_is_converted_and_never_renamed) {
    temp_dir dir;
    bytes gif = small_gif();
    run_result r = run_lumivert({"-dp"}, dir.path,
                                {stdin_kind::pipe_data, std::string(gif.begin(), gif.end())});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "stdin:\nnumber of images 1\n");
    EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"noname.png"});
}

// Neither kind is a terminal, so the program tries to read a GIF instead of showing the usage. The
// "stdin:" heading is already out when the first read fails, and no empty noname.png is left
// behind.
TEST(cli, empty_or_closed_standard_input) {
    for (stdin_kind kind : {stdin_kind::null_device, stdin_kind::closed}) {
        temp_dir dir;
        run_result r = run_lumivert({}, dir.path, {kind, ""});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "stdin:\n");
        EXPECT_EQ(r.err, banner() + "error reading magic number\n");
        EXPECT_TRUE(list_directory(dir.path).empty());
    }
}

// Option parsing ends at the first name. The later "-d" is opened as a file and reported missing,
// and a.gif keeps its name although its own conversion succeeded.
TEST(cli, names_after_the_first_name_are_files_even_with_a_dash) {
    temp_dir dir;
    write_file(dir / "a.gif", small_gif());
    run_result r = run_lumivert({"-p", "a.gif", "-d"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a.gif:\nnumber of images 1\n");
    EXPECT_EQ(r.err, banner() + small_gif_err() + "-d: No such file or directory\n");
    EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"a.gif", "a.png"}));
}

TEST(cli, gif_ending_is_tried_when_the_bare_name_fails) {
    temp_dir dir;
    write_file(dir / "pic.gif", small_gif());
    run_result r = run_lumivert({"-p", "pic"}, dir.path);
    EXPECT_EQ(r.status, 0);
    // The heading shows the name that was really opened, not the one typed.
    EXPECT_EQ(r.out, "pic.gif:\nnumber of images 1\n");
    EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"pic.gif", "pic.png"}));

    // Now both pic and pic.gif exist. The heading "pic:" proves that the bare name is tried first
    // and the ending is added just as a second attempt.
    write_file(dir / "pic", small_gif());
    r = run_lumivert({"-p", "pic"}, dir.path);
    EXPECT_EQ(r.out, "pic:\nnumber of images 1\n");
}

// The messages keep the order of the arguments, with the failure between the two conversions, and
// a single failure is enough for status 1.
TEST(cli, one_missing_input_does_not_stop_the_others) {
    temp_dir dir;
    write_file(dir / "one.gif", small_gif());
    write_file(dir / "three.gif", small_gif());
    run_result r = run_lumivert({"-p", "one.gif", "two.gif", "three.gif"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "one.gif:\nnumber of images 1\nthree.gif:\nnumber of images 1\n");
    EXPECT_EQ(r.err, banner() + small_gif_err() + "two.gif: No such file or directory\n" +
                         small_gif_err());
    EXPECT_EQ(list_directory(dir.path),
              (std::vector<std::string>{"one.gif", "one.png", "three.gif", "three.png"}));
}

TEST(cli, names_the_system_refuses_are_reported_like_missing_files) {
    temp_dir dir;
    // A single name of 3000 bytes is above the usual limit of 255 for one path component, so the
    // open fails with its own reason (ENAMETOOLONG) rather than with "No such file". The empty
    // name is printed as it is, which leaves a message starting with the colon.
    std::string long_name(3000, 'n');
    run_result r = run_lumivert({"", long_name, "missing-dir/x.gif"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, banner() + ": No such file or directory\n" + long_name +
                         ": File name too long\n" +
                         "missing-dir/x.gif: No such file or directory\n");
}

// Opening a directory for reading succeeds on Linux and the read fails, so the heading appears and
// the message is that of a damaged stream, not that of a failed open.
TEST(cli, a_directory_as_input_fails_at_its_first_read) {
    temp_dir dir;
    std::filesystem::create_directory(dir / "folder");
    run_result r = run_lumivert({"folder"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "folder:\n");
    EXPECT_EQ(r.err, banner() + "error reading magic number\n");
}

TEST(cli, open_errors_tell_why_a_file_that_exists_was_not_read) {
    temp_dir dir;
    // A link that points to itself makes the open fail with ELOOP. The name with the .gif ending
    // does not exist here, and its "No such file" must not hide the reason found for the bare
    // name.
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    run_result r = run_lumivert({"loop", "absent"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner() + "loop: Too many levels of symbolic links\n" +
                         "absent: No such file or directory\n");
}

TEST(cli, unreadable_input_is_reported_as_such) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "file modes do not stop root; the symbolic link loop covers the rule";
    }
    temp_dir dir;
    write_file(dir / "pic.gif", small_gif());
    // With mode 0 the file exists but nobody except root may open it, hence the skip above.
    ASSERT_EQ(chmod((dir / "pic.gif").c_str(), 0), 0);
    run_result r = run_lumivert({"pic.gif"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner() + "pic.gif: Permission denied\n");
}

TEST(cli, combined_log_shows_each_heading_before_its_messages) {
    temp_dir dir;
    write_file(dir / "good.gif", small_gif());
    bytes broken = small_gif();
    // Dropping the last four bytes ends the stream inside the image data, so bad.gif fails after
    // its heading and its size line have been printed.
    broken.resize(broken.size() - 4);
    write_file(dir / "bad.gif", broken);
    child_setup setup;
    setup.merge_stderr = true;
    run_result r = run_lumivert({"-p", "good.gif", "bad.gif"}, dir.path, {}, setup);
    EXPECT_EQ(r.status, 1);
    // Both streams go into one here, so the order is the order of writing. Headings left in a
    // buffer of standard output would show up after the messages on standard error.
    EXPECT_EQ(r.out, banner() + "good.gif:\n" + "reading 2 by 2 GIF image\n" +
                         "end of GIF data stream\n" + "number of images 1\n" +
                         "3 colors used, highest color 2, palette, bitdepth 2\n" + "bad.gif:\n" +
                         "reading 2 by 2 GIF image\n" + "error in reading DataBlock\n" +
                         "EOF / read error on image data\n");
}

// --help and --version answer on standard output alone, with status 0, wherever they come among
// the options; after the first name they are names like any other.
TEST(cli, help_and_version_answer_on_standard_output) {
    const std::string lumivert_help =
        help_from_usage(expected_usage, "usage: lumivert [ -dhiprst ] [file[.gif]] ...\n"
                                        "       lumivert --help | --version\n");
    const std::string apng_help =
        help_from_usage(expected_apng_usage, "usage: lumivert-apng [ -prst ] [file[.gif]] ...\n"
                                             "       lumivert-apng --help | --version\n");
    struct answer_case {
        bool apng;
        std::vector<std::string> args;
        std::string out;
    };
    // The rows also check order and scope: names and letters around --help have no effect (pic.gif
    // is neither converted nor renamed), the first of --version and --help wins, and both programs
    // share one banner.
    const answer_case cases[] = {
        {false, {"--help"}, lumivert_help},
        {false, {"-dp", "-", "--help", "pic.gif"}, lumivert_help},
        {false, {"--version"}, banner()},
        {false, {"-r", "--version", "--help"}, banner()},
        {true, {"--help"}, apng_help},
        {true, {"-p", "--version"}, banner()},
    };
    for (const answer_case& c : cases) {
        temp_dir dir;
        write_file(dir / "pic.gif", small_gif());
        child_setup setup;
        setup.apng = c.apng;
        // A terminal as standard input would bring the usage and status 1 when no name is given,
        // so status 0 shows that the answer comes before the input is looked at.
        run_result r = run_lumivert(c.args, dir.path, {stdin_kind::terminal, ""}, setup);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"pic.gif"});
    }

    temp_dir dir;
    write_file(dir / "pic.gif", small_gif());
    run_result r = run_lumivert({"-p", "pic.gif", "--help", "--version"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner() + small_gif_err() + "--help: No such file or directory\n" +
                         "--version: No such file or directory\n");
}

// Standard output that takes nothing (a full disk, here /dev/full) fails the run: everything else
// is as it is with standard output that takes everything, the files too, and the status is 1,
// with one line more on standard error that says why. The headings and the progress display of
// a conversion go out flushed, piece by piece, and still give the reason at the end.
TEST(cli, standard_output_that_takes_nothing_fails_the_run) {
    struct full_case {
        const char* program;
        std::vector<std::string> args;
        const char* line;
    };
    const char* lumivert_line = "stdout: No space left on device\n";
    const char* batch_line =
        "lumivert-batch: cannot write standard output: No space left on device\n";
    const full_case cases[] = {
        {"lumivert", {"pic.gif"}, lumivert_line},
        {"lumivert", {"-p", "pic.gif", "nothere.gif"}, lumivert_line},
        {"lumivert", {}, lumivert_line},
        {"lumivert", {"--help"}, lumivert_line},
        {"lumivert", {"--version"}, lumivert_line},
        {"lumivert-apng", {"pic.gif"}, lumivert_line},
        {"lumivert-apng", {"--help"}, lumivert_line},
        {"lumivert-apng", {"--version"}, lumivert_line},
        {"lumivert-batch", {"--help"}, batch_line},
        {"lumivert-batch", {"--version"}, batch_line},
        {"lumivert-batch", {"--dry-run", "."}, batch_line},
    };
    for (const full_case& c : cases) {
        std::string what = c.program;
        for (const std::string& arg : c.args) {
            what += " " + arg;
        }
        run_result taken;
        std::vector<std::string> taken_files;
        // The run with working output comes first because it fills taken and taken_files, the
        // reference for the run on /dev/full.
        for (bool full : {false, true}) {
            temp_dir dir;
            write_file(dir / "pic.gif", small_gif());
            child_setup setup;
            // rfind with position 0 can match just at the start, which makes it a prefix test.
            // "lumivert pic.gif" matches neither prefix and leaves both flags unset.
            setup.apng = what.rfind("lumivert-apng", 0) == 0;
            setup.batch = what.rfind("lumivert-batch", 0) == 0;
            if (full) {
                setup.stdout_path = "/dev/full";
            }
            // The case without arguments converts this standard input to noname.png; the others
            // are given it as well, so the two runs differ in nothing but standard output.
            run_result r =
                run_lumivert(c.args, dir.path, {stdin_kind::file, dir / "pic.gif"}, setup);
            if (!full) {
                // A case that prints nothing would never meet the full device and would prove
                // nothing.
                EXPECT_NE(r.out, "") << what;
                taken = r;
                taken_files = list_directory(dir.path);
                continue;
            }
            EXPECT_EQ(r.status, 1) << what;
            // The extra line must come last and exactly once. For nothere.gif the status is 1
            // either way, so this comparison is what tells the two runs apart.
            EXPECT_EQ(r.err, taken.err + c.line) << what;
            EXPECT_EQ(list_directory(dir.path), taken_files) << what;
        }
    }
}

// Started with standard output (or both message streams) closed, a program's first file would
// take the descriptor and the messages would land in it (lumivert-apng's file began with the
// progress display): the files are those of a normal run, and a program that prints on
// standard output fails as on a full one.
TEST(cli, closed_standard_streams_never_reach_the_files) {
    const std::vector<std::string> programs = {"lumivert", "lumivert-apng", "lumivert-batch"};
    for (const std::string& program : programs) {
        // Closing 1 alone frees one low descriptor, closing 1 and 2 frees two; open hands out the
        // lowest free number.
        for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{1, 2}}) {
            std::map<std::string, bytes> files[2];
            run_result runs[2];
            // Run 0 is the normal one, run 1 has the descriptors closed.
            for (int k = 0; k < 2; ++k) {
                temp_dir dir;
                write_file(dir / "pic.gif", small_gif());
                child_setup setup;
                setup.apng = program == "lumivert-apng";
                setup.batch = program == "lumivert-batch";
                if (k == 1) {
                    setup.closed_descriptors = closed;
                }
                runs[k] = run_lumivert({setup.batch ? "." : "pic.gif"}, dir.path, {}, setup);
                // The batch's journal names the folder, which differs from run to run.
                for (const std::string& name : list_directory(dir.path)) {
                    files[k][name] = name == "lumivert-batch.log" ? bytes() : read_file(dir / name);
                }
            }
            const std::string what = program + " closing " + std::to_string(closed.size());
            // The maps hold name and content, so a missing file, an extra file and a stray message
            // inside a file all fail here.
            EXPECT_EQ(files[1], files[0]) << what;
            // The normal run decides what to expect: a program that printed something there must
            // now fail, a silent one keeps its status.
            EXPECT_EQ(runs[1].status, runs[0].out.empty() ? runs[0].status : 1) << what;
            // With descriptor 2 closed too there is no standard error to compare, so the reason is
            // checked just when 1 alone is closed.
            if (closed.size() == 1 && !runs[0].out.empty()) {
                EXPECT_EQ(runs[1].err, runs[0].err + "stdout: Bad file descriptor\n") << what;
            }
        }
    }
}

// lumivert-batch converts on threads of its own process and never reads LUMIVERT_THREADS, which
// lumivert does read (and says so of a setting it cannot use).
TEST(cli, lumivert_batch_does_not_read_lumivert_threads) {
    for (bool batch : {false, true}) {
        temp_dir dir;
        write_file(dir / "pic.gif", small_gif());
        child_setup setup;
        setup.batch = batch;
        // "none" is no number of threads. Status 0 in both runs shows that a bad setting costs
        // lumivert a message, not the conversion.
        setup.environment = {"LUMIVERT_THREADS=none"};
        run_result r = run_lumivert(batch ? std::vector<std::string>{"."}
                                          : std::vector<std::string>{"-p", "pic.gif"},
                                    dir.path, {}, setup);
        EXPECT_EQ(r.status, 0) << batch;
        EXPECT_EQ(r.err.find("LUMIVERT_THREADS") != std::string::npos, !batch) << r.err;
        EXPECT_TRUE(pngcheck_accepts(dir / "pic.png")) << batch;
    }
}

// --smallest may stand anywhere among the groups of letters, and changes only the bytes of
// the image data: the messages, the names and the pixels are the default's.
TEST(cli, smallest_among_the_letters_changes_only_the_image_data) {
    // Each row is the row above moved by three steps, modulo 64: pixel 245 is column 5 of row 2
    // and gets 5 + 2 * 3 = 11. Such a regular pattern leaves the compressor something to gain.
    std::vector<uint8_t> pixels(size_t(120) * 80);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>((i % 120 + i / 120 * 3) % 64);
    }
    bytes gif = gif_start(gray_ramp(64));
    put_image(gif, 120, 80, pixels, 8);
    // The reversed pixels give a second image with other data, which goes to pic.p01.
    put_image(gif, 120, 80, std::vector<uint8_t>(pixels.rbegin(), pixels.rend()), 8);
    put_trailer(gif);
    temp_dir plain_dir;
    run_result plain = convert_in(plain_dir, gif, {"-p", "-s"});
    ASSERT_EQ(plain.status, 0);
    for (std::vector<std::string> args : {std::vector<std::string>{"--smallest", "-ps"},
                                          {"-p", "--smallest", "-s"},
                                          {"-ps", "--smallest"}}) {
        temp_dir dir;
        run_result r = convert_in(dir, gif, args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, plain.out) << args[0];
        EXPECT_EQ(r.err, plain.err) << args[0];
        // An assertion, because the loop below opens both files by name in both folders.
        ASSERT_EQ(list_directory(dir.path), list_directory(plain_dir.path)) << args[0];
        for (const std::string name : {"pic.png", "pic.p01"}) {
            png_decoded ours = decode_png(dir / name);
            png_decoded theirs = decode_png(plain_dir / name);
            ASSERT_TRUE(ours.ok && theirs.ok) << name;
            EXPECT_EQ(ours.samples, theirs.samples) << name;
            // Strictly smaller, for each of the two images: an option that was accepted and then
            // ignored would give equal sizes.
            EXPECT_LT(read_file(dir / name).size(), read_file(plain_dir / name).size()) << name;
        }
    }
}
