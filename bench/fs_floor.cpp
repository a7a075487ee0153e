// The file system's floor under lumivert-batch: what converting a tree of small files costs when
// the conversion itself costs nothing. It walks the tree as the batch does (one listing a
// folder, the kinds from the listing, the paths sorted), then on THREADS threads, each taking a
// share of neighbouring files, reads each .gif and writes OUTPUTS files of 100 bytes beside it,
// each through a temporary file created exclusively and renamed into place. With `sync` the
// calling thread meanwhile syncs the file system as the batch syncs its journal's records: one
// syncfs when a file has finished since the last, at most every 20 ms, and one at the end.
//   fs_floor THREADS OUTPUTS FOLDER [sync]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void walk(const std::string& folder, std::vector<std::string>& files) {
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        perror(folder.c_str());
        exit(1);
    }
    std::vector<std::string> folders;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (entry->d_type == DT_DIR) {
            folders.push_back(folder + "/" + name);
        } else if (entry->d_type == DT_REG && name.size() > 4 &&
                   name.compare(name.size() - 4, 4, ".gif") == 0) {
            files.push_back(folder + "/" + name);
        }
    }
    closedir(listing);
    for (const std::string& sub : folders) {
        walk(sub, files);
    }
}

bool convert(const std::string& path, int outputs, char* buffer, size_t size) {
    int input = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        return false;
    }
    ssize_t n = 0;
    while ((n = read(input, buffer, size)) == static_cast<ssize_t>(size)) {
    }
    close(input);
    if (n < 0) {
        return false;
    }
    static const char data[100] = {};
    std::string stem = path.substr(0, path.size() - 4);
    std::string folder = path.substr(0, path.find_last_of('/') + 1);
    for (int k = 0; k < outputs; ++k) {
        std::string temporary = folder + ".floor-" + std::to_string(k) + "-" +
                                std::to_string(reinterpret_cast<uintptr_t>(buffer) % 1000003);
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            return false;
        }
        bool written = write(fd, data, sizeof data) == static_cast<ssize_t>(sizeof data);
        if (close(fd) != 0 || !written) {
            return false;
        }
        char suffix[16];
        snprintf(suffix, sizeof suffix, k == 0 ? ".png" : ".p%02d", k);
        if (rename(temporary.c_str(), (stem + suffix).c_str()) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    bool sync = argc == 5 && strcmp(argv[4], "sync") == 0;
    if (argc != 4 && !sync) {
        fprintf(stderr, "usage: fs_floor THREADS OUTPUTS FOLDER [sync]\n");
        return 2;
    }
    int threads = std::max(1, atoi(argv[1]));
    int outputs = std::max(1, atoi(argv[2]));
    std::vector<std::string> files;
    walk(argv[3], files);
    std::sort(files.begin(), files.end());
    std::atomic<int> failures{0};
    std::atomic<size_t> finished{0};
    std::atomic<int> running{threads};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t]() {
            std::vector<char> buffer(65536);
            size_t first = files.size() * t / threads;
            size_t end = files.size() * (t + 1) / threads;
            for (size_t i = first; i < end; ++i) {
                if (!convert(files[i], outputs, buffer.data(), buffer.size())) {
                    ++failures;
                }
                ++finished;
            }
            --running;
        });
    }
    if (sync) {
        int folder = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        size_t synced = 0;
        while (running > 0 || synced < finished) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            size_t now = finished;
            if (now > synced) {
                syncfs(folder);
                synced = now;
            }
        }
        close(folder);
    }
    for (std::thread& thread : pool) {
        thread.join();
    }
    if (failures != 0) {
        fprintf(stderr, "fs_floor: %d files failed: %s\n", failures.load(), strerror(errno));
        return 1;
    }
    return 0;
}
