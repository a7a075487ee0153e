#include "batch/worker.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch/convert_one.h"
#include "batch/threads.h"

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
// the input's own name or the name would not change. "", or lumivert's line for the failure.
static std::string rename_input(const journal_record& record) {
    std::string renamed = record.path;
    renamed.back() = '_';
    if (renamed == record.path) {
        return "";
    }
    for (const std::string& output : record.outputs) {
        if (output == record.path) {
            return "";
        }
    }
    // rename() replaces an older file of the new name in one step; removing it first would also
    // delete an empty directory of that name. The file is recorded as converted already, so a
    // failed rename leaves the input where it is, which a resume then finds done. Two links to
    // one file make rename() a no-op, so the input's name is unlinked then, as lumivert does.
    struct stat input_status;
    struct stat renamed_status;
    if (lstat(record.path.c_str(), &input_status) == 0 &&
        lstat(renamed.c_str(), &renamed_status) == 0 &&
        input_status.st_dev == renamed_status.st_dev &&
        input_status.st_ino == renamed_status.st_ino) {
        if (unlink(record.path.c_str()) == 0) {
            return "";
        }
    } else if (rename(record.path.c_str(), renamed.c_str()) == 0) {
        return "";
    }
    return record.path + ": cannot rename to " + renamed + ": " + strerror(errno);
}

// The files are handed out in shares of consecutive files, one share a thread. The plan is
// sorted by path, so neighbours lie in one folder, and threads that create and rename files in
// one folder at once queue for that folder's lock in the kernel, which handing out files one by
// one made slower (BENCHMARKS.md, "Folder trees"). A thread whose share is done takes
// files from the end of the largest share left, so that a few large files still spread.
// A share is its first and its end index in one atomic word, so that taking from either end
// is one compare-and-swap.
static constexpr uint64_t low_half = 0xffffffffu;

static size_t take_first(std::atomic<uint64_t>& share) {
    uint64_t range = share.load();
    for (;;) {
        uint64_t first = range >> 32;
        uint64_t end = range & low_half;
        if (first >= end) {
            return SIZE_MAX;
        }
        if (share.compare_exchange_weak(range, ((first + 1) << 32) | end)) {
            return static_cast<size_t>(first);
        }
    }
}

static size_t take_last_of_largest(std::atomic<uint64_t>* shares, int count) {
    for (;;) {
        int largest = -1;
        uint64_t largest_range = 0;
        uint64_t largest_size = 0;
        for (int k = 0; k < count; ++k) {
            uint64_t range = shares[k].load();
            uint64_t first = range >> 32;
            uint64_t end = range & low_half;
            if (end > first && end - first > largest_size) {
                largest = k;
                largest_range = range;
                largest_size = end - first;
            }
        }
        if (largest < 0) {
            return SIZE_MAX;
        }
        uint64_t end = largest_range & low_half;
        uint64_t taken = (largest_range & ~low_half) | (end - 1);
        if (shares[largest].compare_exchange_strong(largest_range, taken)) {
            return static_cast<size_t>(end - 1);
        }
    }
}

// A record may name only outputs whose data and folder entries are on disk: after a crash the
// journal would otherwise record a file that delayed allocation never wrote, a 0-byte PNG that
// a resume skips. The calling thread syncs while the conversions go on: it takes the records
// that finished since its last sync, makes one syncfs for each file system they wrote, and
// writes them. A sync of every file before its rename cost 4-5 times the run, a syncfs per
// chunk on each thread 1.3 times, this 1.1 to 1.2 times (BENCHMARKS.md, "Syncing"). More
// often than every 20 ms the syncs crowd the file system's journal and slow the conversions.
static constexpr std::chrono::milliseconds sync_interval{20};

// The file systems of the records' outputs synced, each once. A record whose outputs could not
// be synced (a write-back error the system reports now) fails with the reason.
static void sync_outputs(std::vector<journal_record>& records) {
    std::vector<std::pair<dev_t, int>> systems; // each file system's first folder, open
    std::string last_folder;
    bool unreachable = false;
    for (const journal_record& record : records) {
        for (const std::string& output : record.outputs) {
            std::string folder = output.substr(0, output.find_last_of('/') + 1);
            if (folder == last_folder) {
                continue;
            }
            last_folder = folder;
            // A folder that may be written and searched but not read opens only through the
            // output itself; where neither opens, every file system is synced instead.
            int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                fd = open(output.c_str(), O_RDONLY | O_CLOEXEC);
            }
            struct stat status;
            if (fd < 0 || fstat(fd, &status) != 0) {
                if (fd >= 0) {
                    close(fd);
                }
                unreachable = true;
                continue;
            }
            bool known = false;
            for (const auto& system : systems) {
                known = known || system.first == status.st_dev;
            }
            if (known) {
                close(fd);
            } else {
                systems.emplace_back(status.st_dev, fd);
            }
        }
    }
    int sync_error = 0;
    if (unreachable) {
        // Linux's sync() returns once every file system's data is on disk.
        sync();
    }
    for (const auto& system : systems) {
        if (syncfs(system.second) != 0 && sync_error == 0) {
            sync_error = errno;
        }
        close(system.second);
    }
    if (sync_error == 0) {
        return;
    }
    for (journal_record& record : records) {
        if (record.status == 0 && !record.outputs.empty()) {
            record.status = 1;
            record.first_error = record.outputs[0] + ": " + strerror(sync_error);
            record.error_class = journal_error_class(LUMIVERT_E_WRITE);
        }
    }
}

// The conversion threads (and the pool's workers they start) take none of the signals that stop
// the batch: the thread that waits for them takes those, so no handler runs in the middle of a
// conversion, and every conversion under way reaches its end, where its temporary files are
// renamed into place or removed.
static void block_stop_signals(sigset_t* saved) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &set, saved);
}

int run_worker(const std::vector<work_item>& items, const worker_setup& setup) {
    bool rename_source = setup.letters.find('d') != std::string::npos;
    // More threads than files would only take address space that the conversions need.
    size_t wanted = setup.threads < 1 ? 1 : static_cast<size_t>(setup.threads);
    int count = static_cast<int>(items.size() < wanted && !items.empty() ? items.size() : wanted);
    // One pool of as many threads as the run may have conversions, beside them, for the large
    // files: a large file among small ones spreads its pieces over the threads the others leave
    // idle, and a pool of every CPU is no faster (BENCHMARKS.md, "Folder trees"). Not capped by
    // the file count: a run of one large file would compress it on one thread. Without a pool
    // each context makes its own of the calling thread alone.
    int pool_threads = setup.pool_threads > 0 ? setup.pool_threads : static_cast<int>(wanted);
    lumivert_pool* pool = lumivert_pool_create(pool_threads);
    std::unique_ptr<std::atomic<uint64_t>[]> shares(new std::atomic<uint64_t>[count]);
    for (int k = 0; k < count; ++k) {
        uint64_t first = items.size() * k / count;
        uint64_t end = items.size() * (k + 1) / count;
        shares[k].store((first << 32) | end);
    }
    struct stat record_file;
    bool appends_whole_lines = fstat(setup.record_fd, &record_file) == 0 &&
                               S_ISREG(record_file.st_mode) &&
                               (fcntl(setup.record_fd, F_GETFL) & O_APPEND) != 0;
    std::atomic<int> next_share{0};
    std::mutex lock;
    int failed_errno = 0;
    bool failed = false;
    // One record written, counted for the progress when `counted`. False when it could not be.
    auto write_record = [&](const journal_record& record, bool counted) {
        std::string line = journal_record_line(record);
        // A write of a whole line to a file opened for appending lands whole at the end,
        // whatever other threads write: only a pipe needs the lock around the write. Held
        // across the write, the lock kept six threads of small files waiting on each other.
        int written = appends_whole_lines ? journal_append(setup.record_fd, line) : 0;
        int write_errno = errno;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (failed) {
                return false;
            }
            if (!appends_whole_lines) {
                written = journal_append(setup.record_fd, line);
                write_errno = errno;
            }
            if (written != 0) {
                failed = true;
                failed_errno = write_errno;
                return false;
            }
            if (counted && setup.on_record != nullptr) {
                setup.on_record(record, setup.context);
            }
        }
        return true;
    };
    // After the record: a resume then knows the file is done, whatever the rename does, and a
    // record of the rename's failure after it makes the file one to do again.
    auto renamed_or_recorded = [&](const journal_record& record) {
        std::string failure = rename_input(record);
        if (failure.empty()) {
            return true;
        }
        journal_record failed_rename = record;
        failed_rename.status = 1;
        failed_rename.first_error = failure;
        failed_rename.error_class = journal_rename_failed;
        return write_record(failed_rename, false);
    };
    auto record_one = [&](const journal_record& record) {
        return write_record(record, true) &&
               (!rename_source || record.status != 0 || renamed_or_recorded(record));
    };
    // The records of one sync, written by the syncing thread alone: in one write, when no input
    // is renamed between them. A write each was one system call more for every file.
    auto record_all = [&](const std::vector<journal_record>& records) {
        if (rename_source) {
            for (const journal_record& record : records) {
                record_one(record);
            }
            return;
        }
        std::string lines;
        for (const journal_record& record : records) {
            lines += journal_record_line(record);
        }
        std::lock_guard<std::mutex> guard(lock);
        if (failed) {
            return;
        }
        if (journal_append(setup.record_fd, lines) != 0) {
            failed = true;
            failed_errno = errno;
            return;
        }
        for (const journal_record& record : records) {
            if (setup.on_record != nullptr) {
                setup.on_record(record, setup.context);
            }
        }
    };
    // The records the conversions finished, waiting for the calling thread, which syncs their
    // outputs unless --no-sync. Without a sync they still go out a batch a write: a write of
    // each record was a system call more for every file, and 15 threads appending at once
    // queued for the journal's inode. Under -d they are written where they finish, so that the
    // inputs are renamed on every thread.
    bool queued_records = setup.sync || !rename_source;
    std::mutex queue_lock;
    std::condition_variable queued;
    std::vector<journal_record> queue;
    int converting = count;
    auto syncer = [&]() {
        std::vector<journal_record> taken;
        auto next_sync = std::chrono::steady_clock::now() + sync_interval;
        std::unique_lock<std::mutex> held(queue_lock);
        for (;;) {
            queued.wait(held, [&]() { return !queue.empty() || converting == 0; });
            queued.wait_until(held, next_sync, [&]() { return converting == 0; });
            if (queue.empty()) {
                return;
            }
            taken.swap(queue);
            held.unlock();
            next_sync = std::chrono::steady_clock::now() + sync_interval;
            if (setup.sync) {
                sync_outputs(taken);
            }
            record_all(taken);
            taken.clear();
            held.lock();
        }
    };
    auto work = [&]() {
        std::atomic<uint64_t>& own = shares[next_share++];
        file_converter converter;
        // A thread without a context converts nothing; its share falls to the others, and with
        // none at all the files are left without a record, which the batch reports.
        bool usable = open_converter(converter, setup.letters, pool) == 0;
        while (usable) {
            if (stop_requested != 0) {
                break;
            }
            size_t index = take_first(own);
            if (index == SIZE_MAX) {
                index = take_last_of_largest(shares.get(), count);
            }
            if (index == SIZE_MAX) {
                break;
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                if (failed) {
                    break;
                }
            }
            const work_item& item = items[index];
            if (!item.output_dir.empty()) {
                make_folders(item.output_dir);
            }
            file_outcome outcome = convert_one_file(converter, item.path, item.output_dir);
            journal_record record;
            record.status = outcome.status;
            record.images = outcome.images;
            record.path = item.path;
            record.first_error = outcome.first_error;
            record.outputs = outcome.outputs;
            record.error_class = journal_error_class(outcome.error);
            if (!queued_records) {
                if (!record_one(record)) {
                    break;
                }
                continue;
            }
            // The calling thread waits for the first record, then for the time of its next
            // sync: waking it for each record only put it back to sleep, three futex calls a
            // file.
            std::lock_guard<std::mutex> guard(queue_lock);
            queue.push_back(std::move(record));
            if (queue.size() == 1) {
                queued.notify_one();
            }
        }
        close_converter(converter);
        std::lock_guard<std::mutex> guard(queue_lock);
        --converting;
        queued.notify_one();
    };
    sigset_t saved;
    block_stop_signals(&saved);
    std::vector<pthread_t> threads;
    std::function<void()> body = work;
    // A thread the system refuses leaves its share to the others, which take from the largest
    // share left when their own is done.
    int started = start_threads(count, body, threads);
    int start_errno = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        converting -= count - started;
    }
    // Every record a conversion finished is written, also after a stop.
    if (queued_records) {
        syncer();
    }
    join_threads(threads);
    lumivert_pool_free(pool);
    if (started == 0) {
        errno = start_errno;
        return worker_no_thread;
    }
    errno = failed_errno;
    return failed ? worker_journal_failed : 0;
}
