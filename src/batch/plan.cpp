#include "batch/plan.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>

#include "batch/convert_one.h"

static bool is_gif_name(const std::string& name) {
    size_t n = name.size();
    return n > 4 && (name.compare(n - 4, 4, ".gif") == 0 || name.compare(n - 4, 4, ".GIF") == 0);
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

// Files are told apart by their resolved path, not by their inode: each name of a file with
// several hard links is an input of its own, whose outputs are expected beside that name.
static void add_file(batch_plan& plan, std::set<std::string>& seen, const std::string& shown,
                     const std::string& absolute, const std::string& relative_folder,
                     const std::string& output_dir) {
    if (!seen.insert(absolute).second) {
        return;
    }
    plan_entry entry;
    entry.shown = shown;
    entry.absolute = absolute;
    std::string base = absolute.substr(absolute.find_last_of('/') + 1);
    if (!output_dir.empty()) {
        entry.output_dir = joined(output_dir, relative_folder);
        if (!entry.output_dir.empty() && entry.output_dir.back() == '/') {
            entry.output_dir.pop_back();
        }
        entry.first_output = output_names(entry.output_dir + "/" + base, 1)[0];
    } else {
        entry.first_output = output_names(absolute, 1)[0];
    }
    plan.files.push_back(entry);
}

static void walk_folder(batch_plan& plan, std::set<std::string>& seen,
                        std::set<std::pair<dev_t, ino_t>>& folders_seen, pending_folder root,
                        const std::string& output_dir, bool follow_links) {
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
        std::vector<std::string> names;
        while (struct dirent* entry = readdir(listing)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        // Each entry is looked at from its folder, so that a name whose whole path is longer
        // than the system takes is still found, and reported rather than lost.
        int folder_fd = dirfd(listing);
        for (const std::string& name : names) {
            std::string absolute = folder.absolute + "/" + name;
            std::string shown = joined(folder.shown, name);
            struct stat status;
            if (fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) {
                    plan.problems.push_back(shown_name(shown) + ": " + strerror(errno));
                }
                continue;
            }
            bool wanted_type = S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode) ||
                               (S_ISREG(status.st_mode) && is_gif_name(name));
            if (wanted_type && absolute.size() >= PATH_MAX) {
                plan.problems.push_back(shown_name(shown) + ": " + strerror(ENAMETOOLONG));
                continue;
            }
            if (S_ISLNK(status.st_mode)) {
                struct stat target;
                if (fstatat(folder_fd, name.c_str(), &target, 0) != 0) {
                    if (is_gif_name(name)) {
                        plan.dangling.push_back(shown);
                    }
                    continue;
                }
                bool wanted =
                    S_ISDIR(target.st_mode) || (S_ISREG(target.st_mode) && is_gif_name(name));
                if (!wanted) {
                    continue;
                }
                if (!follow_links) {
                    plan.skipped.push_back(shown);
                    continue;
                }
                status = target;
                absolute = resolved(absolute);
            }
            if (S_ISDIR(status.st_mode)) {
                if (folders_seen.insert({status.st_dev, status.st_ino}).second) {
                    stack.push_back({shown, absolute, joined(folder.relative, name)});
                }
            } else if (S_ISREG(status.st_mode) && is_gif_name(name)) {
                add_file(plan, seen, shown, absolute, folder.relative, output_dir);
            }
        }
        closedir(listing);
    }
}

batch_plan make_plan(const std::vector<std::string>& paths, const std::string& output_dir,
                     bool follow_links) {
    batch_plan plan;
    std::set<std::string> seen;
    std::set<std::pair<dev_t, ino_t>> folders_seen;
    for (const std::string& path : paths) {
        std::string absolute = resolved(path);
        plan.roots.push_back(absolute);
        struct stat status;
        if (stat(path.c_str(), &status) != 0) {
            plan.problems.push_back(shown_name(path) + ": " + strerror(errno));
        } else if (S_ISDIR(status.st_mode)) {
            if (folders_seen.insert({status.st_dev, status.st_ino}).second) {
                walk_folder(plan, seen, folders_seen, {path, absolute, ""}, output_dir,
                            follow_links);
            }
        } else {
            add_file(plan, seen, path, absolute, "", output_dir);
        }
    }
    std::sort(plan.files.begin(), plan.files.end(),
              [](const plan_entry& a, const plan_entry& b) { return a.shown < b.shown; });
    std::sort(plan.skipped.begin(), plan.skipped.end());
    std::sort(plan.dangling.begin(), plan.dangling.end());
    // Inputs that would write the same files are named together: pic.gif and pic.GIF, a.gif
    // and a_gif, or two trees mirrored into one -O folder.
    std::map<std::string, std::vector<std::string>> by_output;
    for (const plan_entry& entry : plan.files) {
        by_output[entry.first_output].push_back(entry.shown);
    }
    for (const auto& group : by_output) {
        if (group.second.size() > 1) {
            std::string line = shown_name(group.first) + " would be written by";
            for (const std::string& name : group.second) {
                line += " " + shown_name(name);
            }
            plan.clashes.push_back(line);
        }
    }
    return plan;
}
