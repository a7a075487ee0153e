#include "batch/convert_one.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "batch/first_error.h"
#include "cli/driver.h"

extern char** environ;

std::string lumivert_program;

std::vector<std::string> output_names(const std::string& path, int images) {
    std::string stem = path.substr(0, output_suffix_position(path));
    std::vector<std::string> names;
    for (int image = 0; image < images; ++image) {
        char suffix[16];
        if (image == 0) {
            snprintf(suffix, sizeof suffix, ".png");
        } else {
            snprintf(suffix, sizeof suffix, ".p%02d", image);
        }
        names.push_back(stem + suffix);
    }
    return names;
}

static int images_in(const std::string& messages) {
    static constexpr char count_line[] = "\nnumber of images ";
    size_t at = messages.rfind(count_line);
    return at == std::string::npos ? 0 : atoi(messages.c_str() + at + strlen(count_line));
}

// Runs lumivert on one file with standard output and standard error in one pipe, so that the
// messages keep lumivert's order. The child gets a process group of its own: a Ctrl-C at the
// terminal reaches only the batch, which lets running conversions finish.
static int run_lumivert(const std::string& path, const std::string& letters,
                        std::string& messages) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        messages = std::string("cannot create a pipe: ") + strerror(errno) + "\n";
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    std::string option = "-p" + letters;
    // A name that begins with a dash would be taken for options.
    std::string name = path[0] == '-' ? "./" + path : path;
    char* arguments[] = {const_cast<char*>(lumivert_program.c_str()), &option[0], &name[0],
                         nullptr};
    pid_t child = 0;
    int error =
        posix_spawn(&child, lumivert_program.c_str(), &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipe_ends[1]);
    if (error != 0) {
        close(pipe_ends[0]);
        messages = "cannot run " + lumivert_program + ": " + strerror(error) + "\n";
        return -1;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
        if (n > 0) {
            messages.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_ends[0]);
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(wait_status)) {
        messages +=
            std::string("lumivert was killed by signal ") + strsignal(WTERMSIG(wait_status)) + "\n";
        return -1;
    }
    return WEXITSTATUS(wait_status);
}

static std::string folder_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

static int copy_file(const std::string& from, const std::string& to) {
    FILE* input = fopen(from.c_str(), "rb");
    if (input == nullptr) {
        return -1;
    }
    FILE* output = fopen(to.c_str(), "wb");
    if (output == nullptr) {
        fclose(input);
        return -1;
    }
    char buffer[65536];
    size_t n = 0;
    int failed = 0;
    while ((n = fread(buffer, 1, sizeof buffer, input)) > 0) {
        if (fwrite(buffer, 1, n, output) != n) {
            failed = 1;
            break;
        }
    }
    failed |= ferror(input);
    fclose(input);
    failed |= fclose(output) != 0;
    return failed ? -1 : 0;
}

// lumivert writes beside its input, so a conversion into another folder converts a copy of the
// input in a private folder there and renames the outputs into place: a rename within one file
// system, so nobody sees a half-written output under its final name.
static int convert_elsewhere(const std::string& path, const std::string& output_dir,
                             const std::string& letters, file_outcome& outcome) {
    std::string work = output_dir + "/.lumivert-batch-XXXXXX";
    if (mkdtemp(&work[0]) == nullptr) {
        outcome.messages = output_dir + ": " + strerror(errno) + "\n";
        return -1;
    }
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string copy = work + "/" + base;
    int status = -1;
    if (copy_file(path, copy) != 0) {
        outcome.messages = path + ": " + strerror(errno) + "\n";
    } else {
        status = run_lumivert(copy, letters, outcome.messages);
        // The messages are the file's, not the copy's: headings and open errors name the input.
        for (size_t at = outcome.messages.find(copy); at != std::string::npos;
             at = outcome.messages.find(copy, at + path.size())) {
            outcome.messages.replace(at, copy.size(), path);
        }
    }
    remove(copy.c_str());
    int images = images_in(outcome.messages);
    for (const std::string& written : output_names(copy, images)) {
        std::string placed = output_dir + "/" + written.substr(work.size() + 1);
        if (access(written.c_str(), F_OK) != 0) {
            continue;
        }
        if (rename(written.c_str(), placed.c_str()) != 0) {
            outcome.messages += placed + ": " + strerror(errno) + "\n";
            remove(written.c_str());
            status = status == 0 ? 1 : status;
        }
    }
    rmdir(work.c_str());
    return status;
}

file_outcome convert_one_file(const std::string& path, const std::string& output_dir,
                              const std::string& letters) {
    file_outcome outcome;
    int status = output_dir.empty() ? run_lumivert(path, letters, outcome.messages)
                                    : convert_elsewhere(path, output_dir, letters, outcome);
    outcome.status = status < 0 ? 1 : status;
    outcome.images = images_in(outcome.messages);
    std::string placed_path =
        output_dir.empty() ? path : output_dir + "/" + path.substr(folder_of(path).size());
    for (const std::string& name : output_names(placed_path, outcome.images)) {
        if (access(name.c_str(), F_OK) == 0) {
            outcome.outputs.push_back(name);
        }
    }
    if (outcome.status != 0) {
        outcome.first_error = first_error_message(outcome.messages, path);
        if (outcome.first_error.empty() && outcome.images == 0 &&
            outcome.messages.find("\nnumber of images 0") != std::string::npos) {
            outcome.first_error = "number of images 0";
        } else if (outcome.first_error.empty()) {
            outcome.first_error = "lumivert failed with status " + std::to_string(outcome.status);
        }
    }
    return outcome;
}
