// The plan of a batch run: every GIF file under the paths given, resolved, de-duplicated by
// path and sorted, with what would make the run write over itself found before anything runs.
// Called by lumivert-batch's main before the journal is touched.
#pragma once

#include <string>
#include <vector>

struct plan_entry {
    std::string shown;        // the path as the user's paths spell it
    std::string absolute;     // the resolved path, the journal's key
    std::string output_dir;   // with -O: the folder of its outputs, absolute; else ""
    std::string first_output; // the name of its first output, absolute
};

struct batch_plan {
    std::vector<plan_entry> files;           // sorted by `shown`
    std::vector<std::string> roots;          // the paths given, resolved
    std::vector<std::string> problems;       // unreadable folders and the like: the run fails
    std::vector<std::string> skipped;        // symbolic links inside the trees, not followed
    std::vector<std::string> dangling;       // symbolic links with a GIF's name to nothing
    std::vector<std::string> clashes;        // one line per group of inputs with the same outputs
    std::vector<std::string> temporaries;    // the library's temporary files met on the walk
    std::vector<std::string> walked;         // the folders walked, resolved
    std::vector<std::string> output_folders; // of the first outputs, sorted, each once
};

// `output_dir` is absolute or "". With follow_links, links inside the trees are followed (each
// folder once). The folders are walked on up to `threads` threads; the plan is the same
// whatever their number.
batch_plan make_plan(const std::vector<std::string>& paths, const std::string& output_dir,
                     bool follow_links, int threads);

// A name quoted when it holds a character that would break a line of the summary.
std::string shown_name(const std::string& name);
