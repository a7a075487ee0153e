#include "batch/plan.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include "batch/convert_one.h"
#include "batch/leftovers.h"
#include "batch/threads.h"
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
static void add_file(std::vector<plan_entry>& files, std::string shown, std::string absolute,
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
    entry.relative = joined(relative_folder, entry.shown.substr(entry.shown.find_last_of('/') + 1));
    files.push_back(std::move(entry));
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

// What the walk of one folder found, kept apart so that folders can be walked at once and
// their findings still be put together in the order a walk of one folder after another gives.
struct folder_listing {
    pending_folder folder;
    bool opened = false;
    std::vector<plan_entry> files;
    std::vector<std::string> problems;
    std::vector<std::string> skipped;
    std::vector<std::string> dangling;
    std::vector<std::string> temporaries;
    std::vector<pending_folder> subfolders; // in the order the entries came
    std::vector<std::pair<dev_t, ino_t>> subfolder_ids;
    std::vector<size_t> children; // the listings of the subfolders walked
    bool may_repeat = false;
    // The files' own clashes: each group's indices into `files`, which is sorted by `shown`.
    std::vector<std::vector<size_t>> clashes;
};

// The groups of files with the same first output, each in the files' order.
static std::vector<std::vector<size_t>> same_outputs(const std::vector<plan_entry>& files,
                                                     const std::vector<size_t>& looked_at) {
    // Views of the entries' own names, which do not move meanwhile: no copy of every name.
    std::unordered_map<std::string_view, size_t> group_by_output;
    group_by_output.reserve(looked_at.size());
    std::unordered_map<size_t, size_t> group_of_first;
    std::vector<std::vector<size_t>> groups;
    for (size_t i : looked_at) {
        auto taken = group_by_output.emplace(files[i].first_output, i);
        if (!taken.second) {
            auto group = group_of_first.emplace(taken.first->second, groups.size());
            if (group.second) {
                groups.push_back({taken.first->second});
            }
            groups[group.first->second].push_back(i);
        }
    }
    return groups;
}

static void find_local_clashes(folder_listing& found) {
    std::vector<size_t> all(found.files.size());
    for (size_t i = 0; i < all.size(); ++i) {
        all[i] = i;
    }
    found.clashes = same_outputs(found.files, all);
}

static void list_folder(folder_listing& found, const std::string& output_dir, bool follow_links) {
    const pending_folder& folder = found.folder;
    DIR* listing = opendir(folder.absolute.c_str());
    if (listing == nullptr) {
        found.problems.push_back(shown_name(folder.shown) + ": " + strerror(errno));
        return;
    }
    found.opened = true;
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
            if (lumivert_is_temporary_name(listed->d_name) == 1) {
                found.temporaries.push_back(folder.absolute + "/" + listed->d_name);
            }
            continue;
        }
        std::string name = listed->d_name;
        std::string absolute = folder.absolute + "/" + name;
        std::string shown = joined(folder.shown, name);
        if (listed->d_type == DT_REG) {
            if (absolute.size() >= PATH_MAX) {
                found.problems.push_back(shown_name(shown) + ": " + strerror(ENAMETOOLONG));
            } else {
                add_file(found.files, std::move(shown), std::move(absolute), folder.relative,
                         output_dir, false, found.may_repeat);
            }
            continue;
        }
        struct stat status;
        if (fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                found.problems.push_back(shown_name(shown) + ": " + strerror(errno));
            }
            continue;
        }
        if (S_ISREG(status.st_mode) && lumivert_is_temporary_name(name.c_str()) == 1) {
            found.temporaries.push_back(absolute);
            continue;
        }
        bool wanted_type = S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode) ||
                           (S_ISREG(status.st_mode) && gif_name);
        if (wanted_type && absolute.size() >= PATH_MAX) {
            found.problems.push_back(shown_name(shown) + ": " + strerror(ENAMETOOLONG));
            continue;
        }
        bool direct = false;
        if (S_ISLNK(status.st_mode)) {
            struct stat target;
            if (fstatat(folder_fd, name.c_str(), &target, 0) != 0) {
                if (gif_name) {
                    found.dangling.push_back(shown);
                }
                continue;
            }
            bool wanted = S_ISDIR(target.st_mode) || (S_ISREG(target.st_mode) && gif_name);
            if (!wanted) {
                continue;
            }
            if (!follow_links) {
                found.skipped.push_back(shown);
                continue;
            }
            status = target;
            absolute = resolved(absolute);
            direct = true;
        }
        if (S_ISDIR(status.st_mode)) {
            found.subfolders.push_back({shown, absolute, joined(folder.relative, name)});
            found.subfolder_ids.push_back({status.st_dev, status.st_ino});
        } else if (S_ISREG(status.st_mode) && gif_name) {
            add_file(found.files, std::move(shown), std::move(absolute), folder.relative,
                     output_dir, direct, found.may_repeat);
        }
    }
    closedir(listing);
    // Done here, on the walking threads, as far as one folder's files go.
    sort_by_shown(found.files);
    find_local_clashes(found);
}

using folder_ids = std::set<std::pair<dev_t, ino_t>>;

// One folder after another, each folder once: a folder met again (a followed link, a bind
// mount) is not walked again.
static void walk_in_turn(std::vector<folder_listing>& listings, folder_ids& folders_seen,
                         const pending_folder& root, const std::string& output_dir,
                         bool follow_links) {
    // An explicit stack: trees may be deep, and nothing recurses.
    std::vector<pending_folder> stack{root};
    while (!stack.empty()) {
        folder_listing found;
        found.folder = std::move(stack.back());
        stack.pop_back();
        list_folder(found, output_dir, follow_links);
        for (size_t k = 0; k < found.subfolders.size(); ++k) {
            if (folders_seen.insert(found.subfolder_ids[k]).second) {
                stack.push_back(found.subfolders[k]);
            }
        }
        listings.push_back(std::move(found));
    }
}

// Folders walked by several threads at once: listing a folder of thousands of names is mostly
// the kernel's work, which they share out, and the first conversion waits for the whole walk.
// Only a walk that meets every folder once is used: which name of a folder met twice is walked
// depends on the order, so then the walk is made again one folder after another. 0 when it
// was used; -1 with `listings` and `folders_seen` as they were before.
static int walk_at_once(std::vector<folder_listing>& listings, folder_ids& folders_seen,
                        const std::string& output_dir, bool follow_links, int threads) {
    int cpus = process_cpus();
    threads = threads > cpus ? cpus : threads;
    // Each listing keeps its place: the threads fill them while others are added.
    std::deque<folder_listing> found(1);
    found[0].folder = listings[0].folder;
    std::vector<size_t> waiting;
    folder_ids seen = folders_seen;
    bool met_twice = false;
    int busy = 0;
    std::mutex lock;
    std::condition_variable work_or_end;
    // The subfolders of a listing taken into the walk; under the lock once the walkers run.
    auto take_subfolders = [&](size_t index) {
        folder_listing& listing = found[index];
        for (size_t k = 0; k < listing.subfolders.size() && !met_twice; ++k) {
            if (!seen.insert(listing.subfolder_ids[k]).second) {
                met_twice = true;
                break;
            }
            listing.children.push_back(found.size());
            waiting.push_back(found.size());
            found.emplace_back();
            found.back().folder = listing.subfolders[k];
        }
    };
    auto walker = [&]() {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            work_or_end.wait(held, [&]() { return !waiting.empty() || busy == 0 || met_twice; });
            if (waiting.empty() || met_twice) {
                return;
            }
            size_t index = waiting.back();
            waiting.pop_back();
            // A deque's elements stay where they are while others are added.
            folder_listing& listing = found[index];
            ++busy;
            held.unlock();
            list_folder(listing, output_dir, follow_links);
            held.lock();
            --busy;
            take_subfolders(index);
            work_or_end.notify_all();
        }
    };
    // A folder without subfolders starts no thread.
    list_folder(found[0], output_dir, follow_links);
    take_subfolders(0);
    std::vector<pthread_t> walkers;
    std::function<void()> body = walker;
    // Without a walker the walk is made again on this thread alone.
    if (!waiting.empty() && start_threads(threads, body, walkers) == 0) {
        return -1;
    }
    join_threads(walkers);
    if (met_twice) {
        return -1;
    }
    // The order a walk of one folder after another takes: the last subfolder found first.
    listings.clear();
    std::vector<size_t> stack{0};
    while (!stack.empty()) {
        size_t index = stack.back();
        stack.pop_back();
        for (size_t child : found[index].children) {
            stack.push_back(child);
        }
        listings.push_back(std::move(found[index]));
    }
    folders_seen.swap(seen);
    return 0;
}

// Where the files of one folder's listing lie in the plan, before the plan is sorted.
struct listing_run {
    size_t start;
    size_t end;
    std::vector<std::vector<size_t>> clashes; // as the listing's, by index into the plan
};

static void take_listing(batch_plan& plan, folder_listing& found, std::vector<listing_run>& runs,
                         bool& may_repeat) {
    if (found.opened) {
        plan.walked.push_back(found.folder.absolute);
    }
    auto append = [](std::vector<std::string>& to, std::vector<std::string>& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()),
                  std::make_move_iterator(from.end()));
    };
    append(plan.problems, found.problems);
    append(plan.skipped, found.skipped);
    append(plan.dangling, found.dangling);
    append(plan.temporaries, found.temporaries);
    listing_run run{plan.files.size(), plan.files.size() + found.files.size(), {}};
    for (plan_entry& entry : found.files) {
        plan.files.push_back(std::move(entry));
    }
    for (std::vector<size_t>& group : found.clashes) {
        for (size_t& index : group) {
            index += run.start;
        }
        run.clashes.push_back(std::move(group));
    }
    if (run.end > run.start) {
        runs.push_back(std::move(run));
    }
    may_repeat = may_repeat || found.may_repeat;
}

static void walk_folder(batch_plan& plan, folder_ids& folders_seen, pending_folder root,
                        const std::string& output_dir, bool follow_links, int threads,
                        std::vector<listing_run>& runs, bool& may_repeat) {
    std::vector<folder_listing> listings(1);
    listings[0].folder = root;
    if (threads <= 1 ||
        walk_at_once(listings, folders_seen, output_dir, follow_links, threads) != 0) {
        listings.clear();
        walk_in_turn(listings, folders_seen, root, output_dir, follow_links);
    }
    size_t needed = plan.files.size();
    for (const folder_listing& found : listings) {
        needed += found.files.size();
    }
    if (needed > plan.files.capacity()) {
        plan.files.reserve(std::max(needed, 2 * plan.files.capacity()));
    }
    for (folder_listing& found : listings) {
        take_listing(plan, found, runs, may_repeat);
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

static std::string_view folder_of(const std::string& path) {
    return std::string_view(path).substr(0, path.find_last_of('/'));
}

// Inputs that would write the same files are named together: pic.gif and pic.GIF, a.gif and
// a_gif given by name, or two trees mirrored into one -O folder. Such files share their
// outputs' folder, so each listing's own clashes are all there are, but for those listings
// whose outputs go to a folder another's go to as well. By index into the plan in its order of
// walking.
static std::vector<std::vector<size_t>> clashes_of_runs(const batch_plan& plan,
                                                        std::vector<listing_run>& runs) {
    std::unordered_map<std::string_view, std::vector<size_t>> runs_by_folder;
    for (size_t r = 0; r < runs.size(); ++r) {
        runs_by_folder[folder_of(plan.files[runs[r].start].first_output)].push_back(r);
    }
    std::vector<std::vector<size_t>> groups;
    for (const auto& folder : runs_by_folder) {
        if (folder.second.size() == 1) {
            for (std::vector<size_t>& group : runs[folder.second[0]].clashes) {
                groups.push_back(std::move(group));
            }
            continue;
        }
        std::vector<size_t> together;
        for (size_t r : folder.second) {
            for (size_t i = runs[r].start; i < runs[r].end; ++i) {
                together.push_back(i);
            }
        }
        for (std::vector<size_t>& group : same_outputs(plan.files, together)) {
            std::sort(group.begin(), group.end(), [&plan](size_t a, size_t b) {
                return plan.files[a].shown < plan.files[b].shown;
            });
            groups.push_back(std::move(group));
        }
    }
    return groups;
}

// The runs laid end to end in the order of their first names, when no run's names reach into
// another's (folders of files beside folders of their own): false when some do.
static bool lay_end_to_end(std::vector<plan_entry>& files, const std::vector<listing_run>& runs) {
    std::vector<const listing_run*> order;
    for (const listing_run& run : runs) {
        if (run.end > run.start) {
            order.push_back(&run);
        }
    }
    std::sort(order.begin(), order.end(), [&files](const listing_run* a, const listing_run* b) {
        return files[a->start].shown < files[b->start].shown;
    });
    for (size_t k = 1; k < order.size(); ++k) {
        if (!(files[order[k - 1]->end - 1].shown < files[order[k]->start].shown)) {
            return false;
        }
    }
    std::vector<plan_entry> laid;
    laid.reserve(files.size());
    for (const listing_run* run : order) {
        for (size_t i = run->start; i < run->end; ++i) {
            laid.push_back(std::move(files[i]));
        }
    }
    files.swap(laid);
    return true;
}

// The listings' files, each listing sorted already, merged into one order. Most trees need no
// merge: the heap's comparisons were a third of the plan of 100,000 files in 100 folders.
static void merge_runs(std::vector<plan_entry>& files, const std::vector<listing_run>& runs) {
    if (lay_end_to_end(files, runs)) {
        return;
    }
    std::vector<size_t> next(runs.size());
    auto later = [&files, &next, &runs](size_t a, size_t b) {
        return files[next[b] + runs[b].start].shown < files[next[a] + runs[a].start].shown;
    };
    std::vector<size_t> heads;
    for (size_t r = 0; r < runs.size(); ++r) {
        heads.push_back(r);
    }
    std::make_heap(heads.begin(), heads.end(), later);
    std::vector<plan_entry> merged;
    merged.reserve(files.size());
    while (!heads.empty()) {
        std::pop_heap(heads.begin(), heads.end(), later);
        size_t r = heads.back();
        merged.push_back(std::move(files[runs[r].start + next[r]]));
        if (++next[r] + runs[r].start < runs[r].end) {
            std::push_heap(heads.begin(), heads.end(), later);
        } else {
            heads.pop_back();
        }
    }
    files.swap(merged);
}

static void name_clashes(batch_plan& plan, const std::vector<std::vector<size_t>>& found) {
    // In the order of the names written twice.
    std::map<std::string, const std::vector<size_t>*> groups;
    for (const std::vector<size_t>& group : found) {
        groups[plan.files[group[0]].first_output] = &group;
    }
    for (const auto& group : groups) {
        std::string line = shown_name(group.first) + " would be written by";
        for (size_t index : *group.second) {
            line += " " + shown_name(plan.files[index].shown);
        }
        plan.clashes.push_back(line);
    }
}

static void sort_once(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

// Repeats dropped, sorted, clashes named and output folders listed, looking at the plan whole.
static void check_whole(batch_plan& plan) {
    drop_repeats(plan.files);
    sort_by_shown(plan.files);
    std::vector<size_t> all(plan.files.size());
    for (size_t i = 0; i < all.size(); ++i) {
        all[i] = i;
    }
    name_clashes(plan, same_outputs(plan.files, all));
    for (const plan_entry& entry : plan.files) {
        plan.output_folders.emplace_back(folder_of(entry.first_output));
    }
    sort_once(plan.output_folders);
}

batch_plan make_plan(const std::vector<std::string>& paths, const std::string& output_dir,
                     bool follow_links, int threads) {
    batch_plan plan;
    folder_ids folders_seen;
    std::vector<listing_run> runs;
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
                            threads, runs, may_repeat);
            }
        } else {
            add_file(plan.files, path, absolute, "", output_dir, true, may_repeat);
        }
    }
    if (may_repeat) {
        // A file reached other than by a walk may lie in any folder and be met twice: the plan
        // is looked at whole.
        check_whole(plan);
    } else {
        for (const listing_run& run : runs) {
            plan.output_folders.emplace_back(folder_of(plan.files[run.start].first_output));
        }
        // Named while the indices into the walk's order still hold.
        name_clashes(plan, clashes_of_runs(plan, runs));
        merge_runs(plan.files, runs);
        sort_once(plan.output_folders);
    }
    std::sort(plan.skipped.begin(), plan.skipped.end());
    std::sort(plan.dangling.begin(), plan.dangling.end());
    return plan;
}

// A path of the list below the root: no "..", which would leave -O's tree.
static bool stays_below(const std::string& relative) {
    size_t start = 0;
    for (;;) {
        size_t end = relative.find('/', start);
        if (relative.compare(start, end == std::string::npos ? end : end - start, "..") == 0) {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

batch_plan make_list_plan(const std::vector<std::string>& names, const std::string& root,
                          const std::string& absolute_root, const std::string& output_dir) {
    batch_plan plan;
    plan.roots.push_back(absolute_root);
    bool may_repeat = false;
    for (const std::string& name : names) {
        std::string relative = name;
        if (name[0] == '/') {
            size_t length = absolute_root.size();
            if (name.compare(0, length, absolute_root) != 0 || name[length] != '/') {
                plan.problems.push_back(shown_name(name) + ": not under --root " +
                                        shown_name(root));
                continue;
            }
            relative = name.substr(length + 1);
        }
        while (relative.compare(0, 2, "./") == 0) {
            relative.erase(0, 2);
        }
        std::string path = joined(root, relative);
        struct stat status;
        if (!stays_below(relative)) {
            plan.problems.push_back(shown_name(name) + ": not under --root " + shown_name(root));
        } else if (stat(path.c_str(), &status) != 0) {
            plan.problems.push_back(shown_name(path) + ": " + strerror(errno));
        } else if (!S_ISREG(status.st_mode)) {
            plan.problems.push_back(shown_name(path) + ": not a regular file");
        } else {
            size_t slash = relative.find_last_of('/');
            add_file(plan.files, path, resolved(path),
                     slash == std::string::npos ? "" : relative.substr(0, slash), output_dir, true,
                     may_repeat);
            plan.files.back().relative = relative;
        }
    }
    check_whole(plan);
    return plan;
}

// FNV-1a, 64 bits: fixed by its definition, so that every machine and version splits alike.
uint64_t shard_hash(std::string_view relative) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : relative) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

int shard_of(std::string_view relative, int shards) {
    return static_cast<int>(shard_hash(relative) % static_cast<uint64_t>(shards)) + 1;
}

int parse_shares(const std::string& text, std::vector<int>& shares, int& shards) {
    size_t slash = text.find('/');
    shares.clear();
    shards = slash == std::string::npos ? 0 : atoi(text.c_str() + slash + 1);
    if (shards < 1 || text.find_first_not_of("0123456789,/") != std::string::npos) {
        return 1;
    }
    for (size_t start = 0; start < slash;) {
        size_t end = std::min(text.find(',', start), slash);
        int share = atoi(text.substr(start, end - start).c_str());
        if (share < 1 || share > shards) {
            return 1;
        }
        shares.push_back(share);
        start = end + 1;
    }
    return shares.empty() ? 1 : 0;
}

std::string shares_text(std::vector<int> shares, int shards) {
    std::sort(shares.begin(), shares.end());
    shares.erase(std::unique(shares.begin(), shares.end()), shares.end());
    if (static_cast<int>(shares.size()) == shards) {
        return "";
    }
    std::string text;
    for (int share : shares) {
        text += (text.empty() ? "" : ",") + std::to_string(share);
    }
    return text + "/" + std::to_string(shards);
}

void keep_shard(batch_plan& plan, const std::vector<int>& shares, int shards) {
    size_t kept = 0;
    for (size_t i = 0; i < plan.files.size(); ++i) {
        int share = shard_of(plan.files[i].relative, shards);
        if (std::find(shares.begin(), shares.end(), share) != shares.end()) {
            if (kept != i) {
                plan.files[kept] = std::move(plan.files[i]);
            }
            ++kept;
        }
    }
    plan.files.resize(kept);
    plan.output_folders.clear();
    for (const plan_entry& entry : plan.files) {
        std::string_view folder = folder_of(entry.first_output);
        // The plan is sorted, so the files of one folder mostly come together.
        if (plan.output_folders.empty() || plan.output_folders.back() != folder) {
            plan.output_folders.emplace_back(folder);
        }
    }
    sort_once(plan.output_folders);
}
