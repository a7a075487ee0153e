#include "batch/plan.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include "batch/convert_one.h"
#include "batch/leftovers.h"
#include "lib/lumivert.h"

static bool is_gif_name(const char* name) {
    size_t n = strlen(name);
    return n > 4 && (strcmp(name + n - 4, ".gif") == 0 || strcmp(name + n - 4, ".GIF") == 0);
}

static std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

static std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string shown_name(const std::string& name) {
    if (name.find_first_of("\n\r\t\"") == std::string::npos) {
        return name;
    }
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c == '\n'   ? "\\n"
                  : c == '\r' ? "\\r"
                  : c == '\t' ? "\\t"
                  : c == '"'  ? "\\\""
                  : c == '\\' ? "\\\\"
                              : std::string(1, c);
    }
    return quoted + "\"";
}

struct pending_folder {
    std::string shown;    // as the user spells it
    std::string absolute; // resolved
    std::string relative; // below the path given, for -O
};

// output_names(path, 1)[0], without its vector: the plan makes one for every file.
static std::string first_output_of(const std::string& path) {
    std::string name(path.size() + 8, '\0');
    int length = lumivert_output_name(path.c_str(), 0, 0, &name[0], name.size());
    name.resize(static_cast<size_t>(length));
    return name;
}

// Files are told apart by their resolved path, not by their inode: each name of a file with
// several hard links is an input of its own, whose outputs are expected beside that name.
// `direct` marks a file reached other than by a walk (a path given, a followed link): only such
// a file can be reached twice, and only then is the plan looked through for repeats.
static void add_file(batch_plan& plan, std::string shown, std::string absolute,
                     const std::string& relative_folder, const std::string& output_dir, bool direct,
                     bool& may_repeat) {
    may_repeat = may_repeat || direct;
    plan_entry entry;
    entry.shown = std::move(shown);
    entry.absolute = std::move(absolute);
    if (!output_dir.empty()) {
        entry.output_dir = joined(output_dir, relative_folder);
        if (!entry.output_dir.empty() && entry.output_dir.back() == '/') {
            entry.output_dir.pop_back();
        }
        std::string base = entry.absolute.substr(entry.absolute.find_last_of('/') + 1);
        entry.first_output = first_output_of(entry.output_dir + "/" + base);
    } else {
        entry.first_output = first_output_of(entry.absolute);
    }
    plan.files.push_back(std::move(entry));
}

static void walk_folder(batch_plan& plan, std::set<std::pair<dev_t, ino_t>>& folders_seen,
                        pending_folder root, const std::string& output_dir, bool follow_links,
                        bool& may_repeat) {
    // An explicit stack: trees may be deep, and nothing recurses.
    std::vector<pending_folder> stack{root};
    while (!stack.empty()) {
        pending_folder folder = stack.back();
        stack.pop_back();
        DIR* listing = opendir(folder.absolute.c_str());
        if (listing == nullptr) {
            plan.problems.push_back(shown_name(folder.shown) + ": " + strerror(errno));
            continue;
        }
        plan.walked.push_back(folder.absolute);
        // Each entry is looked at from its folder, so that a name whose whole path is longer
        // than the system takes is still found, and reported rather than lost. A regular file
        // needs no stat of its own: the folder says what it is, and 100,000 small files would
        // otherwise wait for as many system calls before the first one starts.
        int folder_fd = dirfd(listing);
        while (struct dirent* listed = readdir(listing)) {
            if (strcmp(listed->d_name, ".") == 0 || strcmp(listed->d_name, "..") == 0) {
                continue;
            }
            bool gif_name = is_gif_name(listed->d_name);
            if (listed->d_type == DT_REG && !gif_name) {
                if (temporary_name(listed->d_name)) {
                    plan.temporaries.push_back(folder.absolute + "/" + listed->d_name);
                }
                continue;
            }
            std::string name = listed->d_name;
            std::string absolute = folder.absolute + "/" + name;
            std::string shown = joined(folder.shown, name);
            if (listed->d_type == DT_REG) {
                if (absolute.size() >= PATH_MAX) {
                    plan.problems.push_back(shown_name(shown) + ": " + strerror(ENAMETOOLONG));
                } else {
                    add_file(plan, std::move(shown), std::move(absolute), folder.relative,
                             output_dir, false, may_repeat);
                }
                continue;
            }
            struct stat status;
            if (fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) {
                    plan.problems.push_back(shown_name(shown) + ": " + strerror(errno));
                }
                continue;
            }
            if (S_ISREG(status.st_mode) && temporary_name(name.c_str())) {
                plan.temporaries.push_back(absolute);
                continue;
            }
            bool wanted_type = S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode) ||
                               (S_ISREG(status.st_mode) && gif_name);
            if (wanted_type && absolute.size() >= PATH_MAX) {
                plan.problems.push_back(shown_name(shown) + ": " + strerror(ENAMETOOLONG));
                continue;
            }
            bool direct = false;
            if (S_ISLNK(status.st_mode)) {
                struct stat target;
                if (fstatat(folder_fd, name.c_str(), &target, 0) != 0) {
                    if (gif_name) {
                        plan.dangling.push_back(shown);
                    }
                    continue;
                }
                bool wanted = S_ISDIR(target.st_mode) || (S_ISREG(target.st_mode) && gif_name);
                if (!wanted) {
                    continue;
                }
                if (!follow_links) {
                    plan.skipped.push_back(shown);
                    continue;
                }
                status = target;
                absolute = resolved(absolute);
                direct = true;
            }
            if (S_ISDIR(status.st_mode)) {
                if (folders_seen.insert({status.st_dev, status.st_ino}).second) {
                    stack.push_back({shown, absolute, joined(folder.relative, name)});
                }
            } else if (S_ISREG(status.st_mode) && gif_name) {
                add_file(plan, std::move(shown), std::move(absolute), folder.relative, output_dir,
                         direct, may_repeat);
            }
        }
        closedir(listing);
    }
}

// Keeps the first entry of each resolved path, in the order they were found.
static void drop_repeats(std::vector<plan_entry>& files) {
    std::unordered_set<std::string> seen;
    seen.reserve(files.size());
    size_t kept = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (seen.insert(files[i].absolute).second) {
            if (kept != i) {
                files[kept] = std::move(files[i]);
            }
            ++kept;
        }
    }
    files.resize(kept);
}

// Sorted through an index, so that the entries themselves move once.
static void sort_by_shown(std::vector<plan_entry>& files) {
    std::vector<uint32_t> order(files.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = static_cast<uint32_t>(i);
    }
    std::sort(order.begin(), order.end(),
              [&files](uint32_t a, uint32_t b) { return files[a].shown < files[b].shown; });
    std::vector<plan_entry> sorted;
    sorted.reserve(files.size());
    for (uint32_t index : order) {
        sorted.push_back(std::move(files[index]));
    }
    files.swap(sorted);
}

// Inputs that would write the same files are named together: pic.gif and pic.GIF, a.gif and
// a_gif, or two trees mirrored into one -O folder. Looked up by hash: a sort by output name
// took as long as the walk of 100,000 files.
static void find_clashes(batch_plan& plan) {
    // Views of the entries' own names, which no longer move: no copy of every output name.
    std::unordered_map<std::string_view, size_t> first_by_output;
    first_by_output.reserve(plan.files.size());
    std::map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < plan.files.size(); ++i) {
        auto taken = first_by_output.emplace(plan.files[i].first_output, i);
        if (!taken.second) {
            std::vector<size_t>& group = groups[plan.files[i].first_output];
            if (group.empty()) {
                group.push_back(taken.first->second);
            }
            group.push_back(i);
        }
    }
    for (const auto& group : groups) {
        std::string line = shown_name(group.first) + " would be written by";
        for (size_t index : group.second) {
            line += " " + shown_name(plan.files[index].shown);
        }
        plan.clashes.push_back(line);
    }
}

batch_plan make_plan(const std::vector<std::string>& paths, const std::string& output_dir,
                     bool follow_links) {
    batch_plan plan;
    std::set<std::pair<dev_t, ino_t>> folders_seen;
    bool may_repeat = false;
    for (const std::string& path : paths) {
        std::string absolute = resolved(path);
        plan.roots.push_back(absolute);
        struct stat status;
        if (stat(path.c_str(), &status) != 0) {
            plan.problems.push_back(shown_name(path) + ": " + strerror(errno));
        } else if (S_ISDIR(status.st_mode)) {
            if (folders_seen.insert({status.st_dev, status.st_ino}).second) {
                walk_folder(plan, folders_seen, {path, absolute, ""}, output_dir, follow_links,
                            may_repeat);
            }
        } else {
            add_file(plan, path, absolute, "", output_dir, true, may_repeat);
        }
    }
    if (may_repeat) {
        drop_repeats(plan.files);
    }
    sort_by_shown(plan.files);
    std::sort(plan.skipped.begin(), plan.skipped.end());
    std::sort(plan.dangling.begin(), plan.dangling.end());
    find_clashes(plan);
    return plan;
}
