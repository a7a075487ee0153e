#include "batch/worker.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "batch/convert_one.h"

std::atomic<int> stop_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

// -O's folders are made as the files need them; another thread may make the same one first.
static void make_folders(const std::string& folder) {
    for (size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        mkdir(folder.substr(0, slash).c_str(), 0777);
    }
    mkdir(folder.c_str(), 0777);
}

// Renamed as lumivert -d renames: the last character replaced by '_', never when an output took
// the input's own name or the name would not change.
static void rename_input(const journal_record& record) {
    std::string renamed = record.path;
    renamed.back() = '_';
    if (renamed == record.path) {
        return;
    }
    for (const std::string& output : record.outputs) {
        if (output == record.path) {
            return;
        }
    }
    remove(renamed.c_str());
    rename(record.path.c_str(), renamed.c_str());
}

int run_worker(const std::vector<work_item>& items, const worker_setup& setup) {
    bool rename_source = setup.letters.find('d') != std::string::npos;
    std::string letters;
    for (char letter : setup.letters) {
        if (letter != 'd') {
            letters += letter;
        }
    }
    std::atomic<size_t> next{0};
    std::mutex lock;
    int failed_errno = 0;
    bool failed = false;
    auto work = [&]() {
        for (;;) {
            size_t index = next++;
            if (index >= items.size() || stop_requested != 0) {
                return;
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                if (failed) {
                    return;
                }
            }
            const work_item& item = items[index];
            if (!item.output_dir.empty()) {
                make_folders(item.output_dir);
            }
            file_outcome outcome = convert_one_file(item.path, item.output_dir, letters);
            journal_record record;
            record.status = outcome.status;
            record.images = outcome.images;
            record.path = item.path;
            record.first_error = outcome.first_error;
            record.outputs = outcome.outputs;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (failed) {
                    return;
                }
                if (journal_append(setup.record_fd, journal_record_line(record)) != 0) {
                    failed = true;
                    failed_errno = errno;
                    return;
                }
                if (setup.on_record != nullptr) {
                    setup.on_record(record, setup.context);
                }
            }
            // After the record: a resume then knows the file is done, whatever the rename does.
            if (rename_source && record.status == 0) {
                rename_input(record);
            }
        }
    };
    int count = setup.threads < 1 ? 1 : setup.threads;
    std::vector<std::thread> threads;
    for (int i = 1; i < count; ++i) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    errno = failed_errno;
    return failed ? -1 : 0;
}
