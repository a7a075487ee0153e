// lumivert-batch's command line: the options, the usage text, and the usage errors. Called by
// lumivert-batch's main before anything else.
#pragma once

#include <string>
#include <vector>

struct batch_options {
    int jobs = 0;
    std::string hosts;
    std::string journal = "lumivert-batch.log";
    bool resume = false;
    bool continue_run = false; // --continue: resume the journal's run, or start this one
    bool dry_run = false;
    std::string letters;
    bool letters_given = false;
    std::string output_dir;
    bool update = false;
    bool follow_links = false;
    bool no_sync = false;
    bool worker = false;
    std::string shard; // --shard: "K/N", share K (from 1) of N; "" for every file
    bool shard_given = false;
    std::vector<std::string>
        more_journals;      // -l given again, or --summary's journals past the first
    std::string progress;   // --progress: "none", "bar", "lines", or "" for the default
    bool summary = false;   // --summary: print the summary of the journals
    std::string files_from; // --files-from: a file of NUL-separated paths, "-" for standard input
    std::string root;       // --root: the folder the list's paths lie under
    std::vector<std::string> paths;
};

// --shard slurm: K and N from the environment of a Slurm job array's task. 0, or 1 with
// `error` saying what is missing. Exposed for the tests, which pass their own environment.
int slurm_shard(const char* task_id, const char* task_count, const char* task_min,
                const char* task_max, const char* task_step, int& shard, int& shards,
                std::string& error);

// 0; or the exit status to end with: 2 after a usage error, which it printed, or 0 for
// --help or --version, whose answer for standard output is then `answer` (else empty).
int parse_options(int argc, char** argv, batch_options& options, std::string& answer);

// Prints `message` and the usage to standard error; returns the exit status of a usage error.
int usage_error(const std::string& message);
