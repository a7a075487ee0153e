// The plan of a batch run: every GIF file under the paths given, resolved, de-duplicated by
// path and sorted, with what would make the run write over itself found before anything runs.
// Called by lumivert-batch's main before the journal is touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct plan_entry {
    std::string shown;        // the path as the user's paths spell it
    std::string absolute;     // the resolved path, the journal's key
    std::string output_dir;   // with -O: the folder of its outputs, absolute; else ""
    std::string first_output; // the name of its first output, absolute
    std::string relative;     // below the path given (its own name for a file given), for --shard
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

// The paths of a --files-from list as the plan of make_plan: under `root` (as the user spells
// it; `absolute_root` resolved), whose folders they keep under -O. A listed path is relative to
// the root, or absolute and under it.
batch_plan make_list_plan(const std::vector<std::string>& names, const std::string& root,
                          const std::string& absolute_root, const std::string& output_dir);

// The share, 1 to `shards`, of a file by its path below its root: a hash of that path alone,
// so that the split is the same whatever the walk's order, the machine or the output folder,
// and a file added or removed moves no other file.
uint64_t shard_hash(std::string_view relative);
int shard_of(std::string_view relative, int shards);

// Keeps the files of the shares `shares` of `shards`, and the output folders of those.
void keep_shard(batch_plan& plan, const std::vector<int>& shares, int shards);

// A journal's shares, "K/N" or "K,K.../N", and back; the text of every share of N is "". 0, or 1
// when the text is none of those.
int parse_shares(const std::string& text, std::vector<int>& shares, int& shards);
std::string shares_text(std::vector<int> shares, int shards);

// A name quoted when it holds a character that would break a line of the summary.
std::string shown_name(const std::string& name);
