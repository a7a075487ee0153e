/*
 * Finds temporary files by name in given folders, then sorts them into those removed and those
 * kept. temporaries_in only lists; clear_leftovers does the deleting, and works on any list of
 * paths the caller puts together.
 */
#include "batch/leftovers.h"

#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/lumivert.h"

std::vector<std::string> temporaries_in(const std::vector<std::string>& folders) {
    std::vector<std::string> found;
    for (const std::string& folder : folders) {
        DIR* listing = opendir(folder.c_str());
        // A folder that cannot be opened, such as an output folder not made yet, adds nothing and
        // is no error.
        if (listing == nullptr) {
            continue;
        }
        while (struct dirent* entry = readdir(listing)) {
            if (lumivert_is_temporary_name(entry->d_name) == 1) {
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
        // A file gone since it was listed lands in neither list.
        if (lstat(path.c_str(), &status) != 0) {
            continue;
        }
        // The lock tells whether the writer lives; the time keeps what this run wrote itself.
        bool older = status.st_mtim.tv_sec < run_start.tv_sec ||
                     (status.st_mtim.tv_sec == run_start.tv_sec &&
                      status.st_mtim.tv_nsec < run_start.tv_nsec);
        // A time equal to the start is not older, so that file is kept without trying to remove
        // it.
        if (older && lumivert_remove_stale_temporary(path.c_str()) == 1) {
            cleared.removed.push_back(path);
        } else {
            cleared.kept.push_back(path);
        }
    }
    return cleared;
}
