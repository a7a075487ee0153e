#include "batch/leftovers.h"

#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/lumivert.h"

// The library's pattern: ".lumivert-" and six letters or digits.
bool temporary_name(const char* name) {
    static constexpr char prefix[] = ".lumivert-";
    static constexpr size_t prefix_length = sizeof prefix - 1;
    static constexpr size_t letter_count = 6;
    if (strncmp(name, prefix, prefix_length) != 0 || strlen(name) != prefix_length + letter_count) {
        return false;
    }
    for (size_t i = prefix_length; i < prefix_length + letter_count; ++i) {
        char c = name[i];
        bool letter_or_digit =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter_or_digit) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> temporaries_in(const std::vector<std::string>& folders) {
    std::vector<std::string> found;
    for (const std::string& folder : folders) {
        DIR* listing = opendir(folder.c_str());
        if (listing == nullptr) {
            continue;
        }
        while (struct dirent* entry = readdir(listing)) {
            if (temporary_name(entry->d_name)) {
                found.push_back(folder + "/" + entry->d_name);
            }
        }
        closedir(listing);
    }
    return found;
}

leftovers clear_leftovers(const std::vector<std::string>& found, const struct timespec& run_start) {
    leftovers cleared;
    for (const std::string& path : found) {
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) {
            continue;
        }
        // The lock tells whether the writer lives; the time keeps what this run wrote itself.
        bool older = status.st_mtim.tv_sec < run_start.tv_sec ||
                     (status.st_mtim.tv_sec == run_start.tv_sec &&
                      status.st_mtim.tv_nsec < run_start.tv_nsec);
        if (older && lumivert_remove_stale_temporary(path.c_str()) == 1) {
            cleared.removed.push_back(path);
        } else {
            cleared.kept.push_back(path);
        }
    }
    return cleared;
}
