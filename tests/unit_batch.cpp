// The batch's journal lines, the failure line and outputs it takes from the library's result,
// its worker converting in this process when memory runs out, and its plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "batch/convert_one.h"
#include "batch/journal.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/progress.h"
#include "batch/remote.h"
#include "batch/worker.h"
#include "fixtures.h"
#include "png_inspect.h"
#include "run_program.h"

// The allocation hook of unit_decoder.cpp: the chosen allocation of the library's own code
// fails.
extern std::atomic<long> allocations_until_failure;
extern std::atomic<int> allocation_failed;

TEST(journal, record_lines_survive_any_name) {
    journal_record record;
    record.status = 1;
    record.images = 2;
    record.path = "/a/two\nlines\twith\\back\rslash.gif";
    record.first_error = "x\ty";
    record.outputs = {"/a/o.png", "/a/o.p01"};
    std::string line = journal_record_line(record);
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    journal_record back;
    ASSERT_EQ(journal_parse_record(line.substr(0, line.size() - 1), back), 0);
    EXPECT_EQ(back.status, 1);
    EXPECT_EQ(back.images, 2);
    EXPECT_EQ(back.path, record.path);
    EXPECT_EQ(back.first_error, record.first_error);
    EXPECT_EQ(back.outputs, record.outputs);
    for (const char* broken : {"file\t0", "file\tx\t1\t/a.gif\t", "run\t1\t\t", ""}) {
        EXPECT_EQ(journal_parse_record(broken, back), 1) << broken;
    }
}

// A failure's class rides at the end of its record; a record without one, as every journal
// before it was written, reads as it always did, and a success never carries one.
TEST(journal, a_failure_carries_its_error_class_and_older_records_read_unchanged) {
    journal_record failure;
    failure.status = 1;
    failure.images = 1;
    failure.path = "/a/b.gif";
    failure.first_error = "EOF / read error on image data";
    failure.outputs = {"/a/b.png"};
    failure.error_class = journal_error_class(LUMIVERT_E_DAMAGED);
    std::string line = journal_record_line(failure);
    EXPECT_EQ(line,
              "file\t1\t1\t/a/b.gif\tEOF / read error on image data\t/a/b.png\terror=damaged\n");
    journal_record back;
    ASSERT_EQ(journal_parse_record(line.substr(0, line.size() - 1), back), 0);
    EXPECT_EQ(back.error_class, "damaged");
    EXPECT_EQ(back.outputs, failure.outputs);
    ASSERT_EQ(journal_parse_record("file\t1\t0\t/a/b.gif\tnot a GIF file", back), 0);
    EXPECT_EQ(back.error_class, "");
    EXPECT_TRUE(back.outputs.empty());
    journal_record success = failure;
    success.status = 0;
    EXPECT_EQ(journal_record_line(success).find("error="), std::string::npos);
    struct {
        int code;
        const char* name;
    } classes[] = {{LUMIVERT_OK, ""},
                   {LUMIVERT_E_NOT_GIF, "not-gif"},
                   {LUMIVERT_E_READ, "read"},
                   {LUMIVERT_E_WRITE, "write"},
                   {LUMIVERT_E_NO_MEMORY, "no-memory"},
                   {LUMIVERT_E_INTERNAL, "internal"}};
    for (const auto& each : classes) {
        EXPECT_EQ(journal_error_class(each.code), each.name) << each.code;
    }
}

TEST(journal, fields_split_at_tabs_with_escapes_anywhere) {
    struct split_case {
        const char* line;
        std::vector<std::string> fields;
    };
    const split_case cases[] = {
        {"", {""}},
        {"a\t", {"a", ""}},
        {"\t\t", {"", "", ""}},
        {"tail\\", {"tail\\"}},
        {"\\t\\x\\\\", {"\tx\\"}},
        {"mid\\ndle\tb\\rc", {"mid\ndle", "b\rc"}},
    };
    for (const split_case& c : cases) {
        EXPECT_EQ(journal_split_fields(c.line), c.fields) << c.line;
    }
}

// A long record before a short one: nothing of the first may reach the second, and a torn last
// line is no record.
TEST(journal, read_back_keeps_each_record_to_its_own_line) {
    char name[] = "/tmp/lumivert-journal-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    journal_run run;
    run.letters = "d";
    run.paths = {"/a", "/b"};
    journal_record long_one;
    long_one.status = 1;
    long_one.images = 3;
    long_one.path = "/a/x\ty.gif";
    long_one.first_error = "disk\nfull";
    long_one.outputs = {"/a/x.png", "/a/x.p01", "/a/x.p02"};
    journal_record short_one;
    short_one.status = 0;
    short_one.images = 0;
    short_one.path = "/b/z.gif";
    ASSERT_EQ(journal_start(fd, run), 0);
    ASSERT_EQ(journal_append(fd, journal_record_line(long_one)), 0);
    ASSERT_EQ(journal_append(fd, journal_record_line(short_one)), 0);
    ASSERT_EQ(journal_append(fd, "file\t0\t1\t/b/torn.gif\t\t/b/torn.png"), 0);
    journal_run back_run;
    std::vector<journal_record> back;
    EXPECT_EQ(journal_read(fd, back_run, back), 0);
    close(fd);
    unlink(name);
    EXPECT_EQ(back_run.letters, "d");
    EXPECT_EQ(back_run.paths, run.paths);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].path, long_one.path);
    EXPECT_EQ(back[0].first_error, long_one.first_error);
    EXPECT_EQ(back[0].outputs, long_one.outputs);
    EXPECT_EQ(back[1].status, 0);
    EXPECT_EQ(back[1].path, short_one.path);
    EXPECT_EQ(back[1].first_error, "");
    EXPECT_TRUE(back[1].outputs.empty());
}

// The run line's share and list come back as they went, after paths of any name; a run line
// without them (an older journal's) reads as a run of every file.
TEST(journal, the_run_line_keeps_its_share_and_list) {
    struct run_case {
        std::string shard;
        bool from_list;
    };
    const run_case cases[] = {{"", false}, {"2/7", false}, {"1,3/4", true}, {"", true}};
    temp_dir dir;
    std::string error;
    int fd = journal_open(dir / "j.log", error);
    ASSERT_GE(fd, 0) << error;
    for (const run_case& c : cases) {
        journal_run run;
        run.output_dir = "/out";
        run.paths = {"/a\tb", "/list=x"};
        run.shard = c.shard;
        run.from_list = c.from_list;
        // Each run empties what the one before wrote.
        ASSERT_EQ(journal_start(fd, run), 0);
        journal_run back;
        std::vector<journal_record> records;
        EXPECT_EQ(journal_read(fd, back, records), 0);
        EXPECT_EQ(back.paths, run.paths) << c.shard;
        EXPECT_EQ(back.shard, c.shard);
        EXPECT_EQ(back.from_list, c.from_list) << c.shard;
    }
    close(fd);
}

// The shares of journals merged: written as the run line writes them, every share of N as none.
TEST(batch, shares_read_and_write_as_the_run_line_has_them) {
    struct shares_case {
        const char* text;
        std::vector<int> shares; // empty when refused
        int shards;
    };
    const shares_case cases[] = {
        {"1/1", {1}, 1}, {"2/7", {2}, 7}, {"3,1/4", {3, 1}, 4}, {"0/3", {}, 0}, {"4/3", {}, 0},
        {"1/0", {}, 0},  {"/3", {}, 0},   {"1,x/3", {}, 0},     {"2", {}, 0},
    };
    for (const shares_case& c : cases) {
        std::vector<int> shares;
        int shards = 0;
        EXPECT_EQ(parse_shares(c.text, shares, shards), c.shares.empty() ? 1 : 0) << c.text;
        if (!c.shares.empty()) {
            EXPECT_EQ(shares, c.shares) << c.text;
            EXPECT_EQ(shards, c.shards) << c.text;
        }
    }
    EXPECT_EQ(shares_text({3, 1, 3}, 4), "1,3/4");
    EXPECT_EQ(shares_text({2}, 7), "2/7");
    EXPECT_EQ(shares_text({2, 1, 3}, 3), "");
}

// The records a worker wrote into the file `records`, which it then empties.
static std::vector<journal_record> take_records(const std::string& records) {
    std::vector<journal_record> parsed;
    std::ifstream in(records);
    std::string line;
    while (std::getline(in, line)) {
        journal_record record;
        EXPECT_EQ(journal_parse_record(line, record), 0) << line;
        parsed.push_back(record);
    }
    in.close();
    std::ofstream(records, std::ios::trunc);
    return parsed;
}

// Memory running out at each allocation in turn over a run of three files: the file it meets
// fails with the program's reason, the files after it convert on the same thread, and no
// temporary file is left behind. Before the first file, memory running out may take the
// thread's context: its files then have no record, which the batch reports.
TEST(worker, memory_running_out_fails_that_file_and_the_run_goes_on) {
    bytes gif;
    for (const named_fixture& fixture : fixture_gifs()) {
        if (fixture.name == "animation") {
            gif = fixture.gif;
        }
    }
    ASSERT_FALSE(gif.empty());
    temp_dir dir;
    std::vector<work_item> items;
    for (const char* name : {"a.gif", "b.gif", "c.gif"}) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(gif.data()), static_cast<long>(gif.size()));
        items.push_back({dir / name, ""});
    }
    std::string records = dir.path + ".records";
    int fd = open(records.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    worker_setup setup;
    setup.threads = 1;
    setup.record_fd = fd;
    setup.sync = false;
    ASSERT_EQ(run_worker(items, setup), 0);
    std::vector<journal_record> good = take_records(records);
    ASSERT_EQ(good.size(), 3u);
    int failures = 0;
    for (long nth = 1; nth < 100000; ++nth) {
        for (const journal_record& record : good) {
            for (const std::string& output : record.outputs) {
                unlink(output.c_str());
            }
        }
        allocation_failed = 0;
        allocations_until_failure = nth;
        int worker_status = run_worker(items, setup);
        allocations_until_failure = 0;
        std::vector<journal_record> got = take_records(records);
        EXPECT_EQ(worker_status, 0) << nth;
        if (allocation_failed == 0) {
            EXPECT_EQ(got.size(), 3u);
            break;
        }
        EXPECT_TRUE(got.empty() || got.size() == 3u) << nth;
        int failed = 0;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].path, good[k].path) << nth;
            if (got[k].status == 0) {
                EXPECT_EQ(got[k].outputs, good[k].outputs) << nth << " " << k;
            } else {
                ++failed;
                EXPECT_EQ(got[k].first_error, "fatal error, out of memory") << nth << " " << k;
            }
        }
        EXPECT_LE(failed, 1) << nth;
        failures += failed;
        std::vector<std::string> left;
        for (const std::string& name : list_directory(dir.path)) {
            if (name.compare(0, 10, ".lumivert-") == 0) {
                left.push_back(name);
            }
        }
        EXPECT_EQ(left, std::vector<std::string>{}) << nth;
    }
    EXPECT_GT(failures, 10);
    close(fd);
    unlink(records.c_str());
}

// The failure line and the outputs of a file come from the library's result, whatever the file's
// name: a line break in it once broke the reading of lumivert's messages.
TEST(convert_one, takes_the_failure_line_and_the_outputs_from_the_result) {
    temp_dir dir;
    bytes gif = gif_start(gray_ramp(4));
    put_image(gif, 2, 2, {0, 1, 2, 3}, 2);
    put_image(gif, 2, 2, {3, 2, 1, 0}, 2);
    put_trailer(gif);
    bytes cut(gif.begin(), gif.end() - 4);
    struct file_case {
        const char* name;
        bytes data;
        const char* letters;
        int status;
        const char* first_error;
        std::vector<std::string> outputs;
    };
    const file_case cases[] = {
        {"good\nname.gif", gif, "", 0, "", {"good\nname.png", "good\nname.p01"}},
        {"cut.gif",
         cut,
         "",
         1,
         "image reading error, use option -r to recover 1 complete image",
         {}},
        {"cut\nsalvaged.gif", cut, "r", 0, "", {"cut\nsalvaged.png"}},
        {"text.gif", bytes{'h', 'e', 'l', 'l', 'o', '\n'}, "", 1, "not a GIF file", {}},
    };
    for (const file_case& c : cases) {
        write_file(dir / c.name, c.data);
        file_converter converter;
        ASSERT_EQ(open_converter(converter, c.letters, nullptr), 0);
        file_outcome outcome = convert_one_file(converter, dir / c.name, "");
        close_converter(converter);
        EXPECT_EQ(outcome.status, c.status) << c.name;
        EXPECT_EQ(outcome.first_error, c.first_error) << c.name;
        std::vector<std::string> expected;
        for (const std::string& output : c.outputs) {
            expected.push_back(dir / output);
        }
        EXPECT_EQ(outcome.outputs, expected) << c.name;
    }
    file_converter converter;
    ASSERT_EQ(open_converter(converter, "", nullptr), 0);
    file_outcome missing = convert_one_file(converter, dir / "missing.gif", "");
    EXPECT_EQ(missing.first_error, "No such file or directory");
    // A FIFO where the output goes is refused in words, not as "Unknown error -1".
    write_file(dir / "fifo.gif", gif);
    ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    file_outcome fifo = convert_one_file(converter, dir / "fifo.gif", "");
    EXPECT_EQ(fifo.first_error, dir / "fifo.png" + ": not a regular file, not replaced");
    EXPECT_EQ(fifo.error, LUMIVERT_E_WRITE);
    close_converter(converter);
}

// A stream keeps every output closed and waiting for its rename until its end, each holding
// its lock: more images than the process may have descriptors still convert, in a child,
// where the limit harms nothing else.
TEST(convert_one, a_stream_of_more_images_than_descriptors_converts) {
    temp_dir dir;
    bytes gif = gif_start(gray_ramp(4));
    for (int image = 0; image < 100; ++image) {
        put_image(gif, 2, 2, {0, 1, 2, 3}, 2);
    }
    put_trailer(gif);
    write_file(dir / "many.gif", gif);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{32, 32};
        setrlimit(RLIMIT_NOFILE, &limit);
        file_converter converter;
        if (open_converter(converter, "", nullptr) != 0) {
            _exit(2);
        }
        file_outcome outcome = convert_one_file(converter, dir / "many.gif", "");
        _exit(outcome.status == 0 && outcome.outputs.size() == 100 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// libpng's line for a failed write says only "Write Error": the summary's line has the reason.
// A file-size limit stands in for a full disk, in a child, where it harms nothing else.
TEST(convert_one, a_write_error_inside_libpng_carries_the_reason) {
    temp_dir dir;
    // Noise compresses badly: the limit falls inside the image data.
    write_file(dir / "pic.gif", large_noise(300, 300));
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4000, 4000};
        setrlimit(RLIMIT_FSIZE, &limit);
        file_converter converter;
        if (open_converter(converter, "", nullptr) != 0) {
            _exit(1);
        }
        std::string line = convert_one_file(converter, dir / "pic.gif", "").first_error;
        _exit(write(channel[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0
                                                                                               : 1);
    }
    close(channel[1]);
    char line[512];
    ssize_t n = read(channel[0], line, sizeof line);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(line, static_cast<size_t>(n)),
              "libpng error: Write Error: File too large");
}

// Folders walked on several threads give the plan that walking one folder after another gives,
// listings, clashes and the order of every finding included; a folder met twice (a followed
// link back up the tree) sends the walk back to one folder after another.
TEST(batch, the_plan_is_the_same_whatever_the_number_of_walking_threads) {
    temp_dir dir;
    auto make = [&dir](const std::string& name) { write_file(dir / name, bytes{'G'}); };
    mkdir((dir / "tree").c_str(), 0777);
    for (int folder = 0; folder < 24; ++folder) {
        std::string name = "tree/f" + std::to_string(folder);
        mkdir((dir / name).c_str(), 0777);
        for (int file = 0; file < 20; ++file) {
            make(name + "/" + std::to_string(file * 7 % 20) + ".gif");
        }
    }
    mkdir((dir / "tree/f3/sub").c_str(), 0777);
    mkdir((dir / "tree/f3/sub/deeper").c_str(), 0777);
    make("tree/f3/sub/deeper/x.gif");
    // A folder whose names fall among its parent's: the folders' files are merged, not laid end
    // to end as those of the other folders are.
    mkdir((dir / "tree/f4/b").c_str(), 0777);
    make("tree/f4/b/y.gif");
    make("tree/f4/z.gif");
    make("tree/f5/same.gif");
    make("tree/f5/same.GIF");
    make("tree/f7/.lumivert-abc123");
    ASSERT_EQ(symlink("nowhere.gif", (dir / "tree/f8/gone.gif").c_str()), 0);
    ASSERT_EQ(symlink("..", (dir / "tree/f9/up").c_str()), 0);
    ASSERT_EQ(symlink("../f1/1.gif", (dir / "tree/f9/one.gif").c_str()), 0);
    for (const char* mirror : {"m1", "m2"}) {
        mkdir((dir / mirror).c_str(), 0777);
        mkdir((dir / mirror + "/s").c_str(), 0777);
        make(std::string(mirror) + "/s/m.gif");
        make(std::string(mirror) + "/" + mirror + ".gif");
    }
    struct plan_case {
        std::vector<std::string> paths;
        std::string output_dir;
        bool follow_links;
        size_t clashes;
    };
    const plan_case cases[] = {
        {{dir / "tree"}, "", false, 1},
        {{dir / "tree"}, "", true, 1},
        {{dir / "m1", dir / "m2"}, dir / "out", false, 1},
        {{dir / "m1", dir / "tree", dir / "m2"}, dir / "out", false, 2},
        {{dir / "tree/f2", dir / "tree/f1/1.gif", dir / "tree"}, "", false, 1},
    };
    for (const plan_case& c : cases) {
        std::string label = c.paths[0] + (c.follow_links ? " -L" : "") + " -O " + c.output_dir;
        batch_plan one = make_plan(c.paths, c.output_dir, c.follow_links, 1);
        batch_plan many = make_plan(c.paths, c.output_dir, c.follow_links, 8);
        ASSERT_EQ(one.files.size(), many.files.size()) << label;
        for (size_t i = 0; i < one.files.size(); ++i) {
            EXPECT_EQ(one.files[i].shown, many.files[i].shown) << label;
            EXPECT_EQ(one.files[i].absolute, many.files[i].absolute) << label;
            EXPECT_EQ(one.files[i].output_dir, many.files[i].output_dir) << label;
            EXPECT_EQ(one.files[i].first_output, many.files[i].first_output) << label;
            EXPECT_EQ(one.files[i].relative, many.files[i].relative) << label;
        }
        for (size_t i = 1; i < one.files.size(); ++i) {
            EXPECT_LT(one.files[i - 1].shown, one.files[i].shown) << label;
        }
        EXPECT_EQ(one.clashes.size(), c.clashes) << label;
        EXPECT_EQ(one.clashes, many.clashes) << label;
        EXPECT_EQ(one.problems, many.problems) << label;
        EXPECT_EQ(one.skipped, many.skipped) << label;
        EXPECT_EQ(one.dangling, many.dangling) << label;
        EXPECT_EQ(one.temporaries, many.temporaries) << label;
        EXPECT_EQ(one.walked, many.walked) << label;
        EXPECT_EQ(one.output_folders, many.output_folders) << label;
    }
    // Mirrored into one -O folder, files of two walked folders still clash.
    batch_plan mirrored = make_plan({dir / "m1", dir / "m2"}, dir / "out", false, 8);
    ASSERT_EQ(mirrored.clashes.size(), 1u);
    EXPECT_EQ(mirrored.clashes[0], dir / "out/s/m.png" + " would be written by " +
                                       dir / "m1/s/m.gif" + " " + dir / "m2/s/m.gif");
}

// Every file lies in exactly one share, for every number of shares; the split hangs on the path
// below the root alone, so that a walk on any number of threads, a list in any order and a
// tree with a file more split the files alike.
TEST(batch, every_file_lies_in_exactly_one_shard_however_the_files_are_found) {
    temp_dir dir;
    std::vector<std::string> names;
    mkdir((dir / "tree").c_str(), 0777);
    for (int folder = 0; folder < 6; ++folder) {
        std::string sub = "d" + std::to_string(folder);
        mkdir((dir / "tree/" + sub).c_str(), 0777);
        mkdir((dir / "tree/" + sub + "/e").c_str(), 0777);
        for (int file = 0; file < 9; ++file) {
            for (const std::string& name : {sub + "/" + std::to_string(file) + ".gif",
                                            sub + "/e/x" + std::to_string(file) + ".gif"}) {
                write_file(dir / "tree/" + name, bytes{'G'});
                names.push_back(name);
            }
        }
    }
    write_file(dir / "tree/top.gif", bytes{'G'});
    names.push_back("top.gif");
    std::vector<std::string> shuffled(names.rbegin(), names.rend());
    std::rotate(shuffled.begin(), shuffled.begin() + 37, shuffled.end());
    auto walked = [&dir](int threads) {
        return make_plan({dir / "tree"}, dir / "out", false, threads);
    };
    for (int shards = 1; shards <= 7; ++shards) {
        // The share each path below the root went to, from each way of finding the files.
        std::vector<std::map<std::string, int>> splits;
        for (int way = 0; way < 3; ++way) {
            std::map<std::string, int> split;
            for (int shard = 1; shard <= shards; ++shard) {
                batch_plan plan =
                    way < 2 ? walked(way == 0 ? 1 : 8)
                            : make_list_plan(shuffled, dir / "tree", dir / "tree", dir / "out");
                keep_shard(plan, {shard}, shards);
                for (const plan_entry& entry : plan.files) {
                    EXPECT_TRUE(split.emplace(entry.relative, shard).second)
                        << entry.relative << " in two of " << shards << " shares";
                }
            }
            EXPECT_EQ(split.size(), names.size()) << shards << " shares, way " << way;
            splits.push_back(split);
        }
        EXPECT_EQ(splits[0], splits[1]) << shards << " shares";
        EXPECT_EQ(splits[0], splits[2]) << shards << " shares";
        // A file more moves no other file.
        write_file(dir / "tree/d2/new.gif", bytes{'G'});
        for (int shard = 1; shard <= shards; ++shard) {
            batch_plan plan = walked(4);
            keep_shard(plan, {shard}, shards);
            for (const plan_entry& entry : plan.files) {
                EXPECT_TRUE(entry.relative == "d2/new.gif" || splits[0].at(entry.relative) == shard)
                    << entry.relative;
            }
        }
        unlink((dir / "tree/d2/new.gif").c_str());
    }
    // Fixed by its definition: the same on every machine and in every version.
    EXPECT_EQ(shard_hash(""), 14695981039346656037ull);
    EXPECT_EQ(shard_hash("a"), 0xaf63dc4c8601ec8cull);
}

// --shard slurm numbers the tasks of an array from its first index by its step.
TEST(batch, a_slurm_array_task_is_its_share_of_the_array) {
    struct slurm_case {
        const char* id;
        const char* count;
        const char* first;
        const char* last;
        const char* step;
        int shard; // 0 when refused
        int shards;
    };
    const slurm_case cases[] = {
        {"0", "4", "0", "3", nullptr, 1, 4},     {"3", "4", "0", "3", "1", 4, 4},
        {"5", "3", "1", "9", "4", 2, 3},         {"7", nullptr, "7", "7", nullptr, 1, 1},
        {nullptr, "4", "0", "3", nullptr, 0, 0}, {"2", "4", nullptr, nullptr, nullptr, 0, 0},
        {"4", "3", "1", "9", "4", 0, 0},         {"5", "3", "1", "9", nullptr, 0, 0},
        {"10", "4", "0", "3", nullptr, 0, 0},    {"x", "4", "0", "3", nullptr, 0, 0},
    };
    for (const slurm_case& c : cases) {
        int shard = 0;
        int shards = 0;
        std::string error;
        int status = slurm_shard(c.id, c.count, c.first, c.last, c.step, shard, shards, error);
        std::string label = std::string(c.id != nullptr ? c.id : "(unset)") + " of " +
                            (c.first != nullptr ? c.first : "(unset)");
        EXPECT_EQ(status, c.shard == 0 ? 1 : 0) << label;
        if (c.shard != 0) {
            EXPECT_EQ(shard, c.shard) << label;
            EXPECT_EQ(shards, c.shards) << label;
        } else {
            EXPECT_FALSE(error.empty()) << label;
        }
    }
}

// The chunks of -S: files taken in order while they fit the byte budget and the file cap, a
// file beyond the budget alone, and a small run cut into one chunk for each job slot.
TEST(remote, chunks_follow_the_bytes_the_file_cap_and_the_slots) {
    struct chunk_case {
        const char* label;
        std::vector<uint64_t> sizes;
        uint64_t max_bytes;
        size_t max_files;
        size_t slots;
        std::vector<size_t> ends;
    };
    const std::vector<uint64_t> ten_small(10, 100);
    const chunk_case cases[] = {
        {"small files stop at the file cap", ten_small, 1000000, 4, 1, {4, 8, 10}},
        {"bytes stop at the budget", {300, 300, 300, 300, 300}, 700, 100, 1, {2, 4, 5}},
        {"a file beyond the budget goes alone", {100, 5000, 100, 100}, 1000, 100, 1, {1, 2, 4}},
        {"a first file beyond the budget too", {5000, 100}, 1000, 100, 1, {1, 2}},
        {"a run smaller than the slots is spread", ten_small, 1000000, 100, 5, {2, 4, 6, 8, 10}},
        {"bytes are spread too", {600, 600, 100, 100, 100, 100}, 1000000, 100, 2, {1, 6}},
        {"no small chunk is left over", ten_small, 1000000, 100, 3, {3, 6, 10}},
        {"more slots than files", {10, 10, 10}, 1000, 100, 8, {1, 2, 3}},
        {"no file", {}, 1000, 100, 4, {}},
    };
    for (const chunk_case& c : cases) {
        EXPECT_EQ(chunk_ends(c.sizes, c.max_bytes, c.max_files, c.slots), c.ends) << c.label;
    }
}

TEST(remote, sshlogin_lists_split_at_commas_as_gnu_parallel_splits_them) {
    using list = std::vector<std::string>;
    EXPECT_EQ(sshlogin_entries("host1,4/host2,:"), (list{"host1", "4/host2", ":"}));
    EXPECT_EQ(sshlogin_entries("ssh -J jump1,,jump2 host1,host2"),
              (list{"ssh -J jump1,jump2 host1", "host2"}));
    EXPECT_EQ(sshlogin_entries("a\\,b,,c"), (list{"a,b,c"}));
    EXPECT_EQ(sshlogin_entries(",host,"), (list{"host"}));
}

// The clock of the progress lines' test, in nanoseconds.
static int64_t progress_now = 0;
static int64_t progress_clock() {
    return progress_now;
}

// Lines for a log: one at the start, one when a record comes five seconds or more after the
// last line, and one at the end unless the last said it all.
TEST(batch, progress_lines_come_every_few_seconds_and_at_the_end) {
    progress_state progress;
    progress.mode = progress_lines;
    progress.total = 200;
    progress.clock = progress_clock;
    const int64_t second = 1000000000;
    progress_now = 1000 * second;
    testing::internal::CaptureStderr();
    start_progress(progress);
    journal_record success;
    success.status = 0;
    journal_record failure;
    failure.status = 1;
    for (int64_t at : {1, 2, 4}) {
        progress_now = (1000 + at) * second;
        count_record(success, &progress);
    }
    progress_now = 1005 * second;
    count_record(failure, &progress);
    progress_now = 1009 * second;
    count_record(success, &progress);
    progress_now = 1012 * second + second / 2;
    count_record(success, &progress);
    // The last line said it all.
    show_progress(progress, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumivert-batch: 0/200 files (0%), 0 failed, 0 s\n"
              "lumivert-batch: 4/200 files (2%), 1 failed, 5 s\n"
              "lumivert-batch: 6/200 files (3%), 1 failed, 12 s\n");
    testing::internal::CaptureStderr();
    progress_now = 1020 * second;
    count_record(success, &progress);
    progress_now = 1021 * second;
    count_record(success, &progress);
    show_progress(progress, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumivert-batch: 7/200 files (3%), 1 failed, 20 s\n"
              "lumivert-batch: 8/200 files (4%), 1 failed, 21 s\n");
}
