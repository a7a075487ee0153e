// The temporary files that conversions killed without warning (SIGKILL, a crash, a power cut)
// leave in the folders they wrote, found before a run writes there again. Called by the plan,
// which meets them in the folders it walks, and by lumivert-batch's main.
#pragma once

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

struct leftovers {
    std::vector<std::string> removed; // left by a conversion that ended, and now gone
    std::vector<std::string> kept;    // of our name but perhaps another's: left in place
};

// The files of that name in each of `folders`.
std::vector<std::string> temporaries_in(const std::vector<std::string>& folders);

// Of the `found` temporary files, one that is a regular file of this user, last written before
// `run_start` and whose lock nobody holds, is removed: no conversion of this run made it, and
// no conversion under way, in this process or another, is writing it or waiting to rename it.
leftovers clear_leftovers(const std::vector<std::string>& found, const struct timespec& run_start);
