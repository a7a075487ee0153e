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
    bool dry_run = false;
    std::string letters;
    bool letters_given = false;
    std::string output_dir;
    bool update = false;
    bool follow_links = false;
    bool no_sync = false;
    bool worker = false;
    std::vector<std::string> paths;
};

// 0; or the exit status to end with: 2 after a usage error, which it printed, or 0 for
// --help or --version, whose answer for standard output is then `answer` (else empty).
int parse_options(int argc, char** argv, batch_options& options, std::string& answer);

// Prints `message` and the usage to standard error; returns the exit status of a usage error.
int usage_error(const std::string& message);
