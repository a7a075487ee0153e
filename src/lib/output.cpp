#include "lib/output.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#ifdef __linux__
#include <linux/magic.h>
#endif
#include <new>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

namespace lumivert {

// The signal handler may only use what is ready before it runs: tables of the temporary files
// being written, each slot pointing at a complete name while the file is ours and null
// otherwise. A slot changes only with the ending signals blocked in the thread that changes it,
// and by a lock-free atomic store, so the handler never sees half of a change. A stream written
// while it is read keeps every output pending until its end, so the tables are chained: one more
// is linked in, never taken out, when all are full. These are the process's by nature: a
// handler cannot be told about a conversion.
static constexpr int pending_slots = 64;
struct pending_table_record {
    std::atomic<const char*> names[pending_slots];
    std::atomic<int> taken[pending_slots];
    std::atomic<pending_table_record*> next;
};
static pending_table_record pending_tables;
// The descriptors that hold the locks of closed temporary files, of every conversion at once:
// a stream of thousands of images keeps all its outputs waiting, and their descriptors must
// not take the ones its next outputs need. Process-wide, as the table of descriptors is.
static std::atomic<int> lock_descriptors{0};
static pthread_t main_thread;
// Set before the handlers are, so that every step that starts after catch_ending_signals blocks
// the signals around its change of the tables.
static std::atomic<int> handlers_installed{0};
static_assert(std::atomic<const char*>::is_always_lock_free, "a signal handler reads the table");
static_assert(std::atomic<pending_table_record*>::is_always_lock_free, "and follows the chain");

static constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

static void ending_signal_set(sigset_t* set) {
    sigemptyset(set);
    for (int signal_number : ending_signals) {
        sigaddset(set, signal_number);
    }
}

static void on_ending_signal(int signal_number) {
    // The compression workers may take a signal meant for the process. The cleanup belongs to
    // the thread that creates and renames the temporary files: there the blocked steps stay
    // whole, and the signal waits until they are done.
    if (pthread_equal(pthread_self(), main_thread) == 0) {
        pthread_kill(main_thread, signal_number);
        return;
    }
    for (pending_table_record* table = &pending_tables; table != nullptr;
         table = table->next.load()) {
        for (std::atomic<const char*>& slot : table->names) {
            const char* name = slot.load();
            if (name != nullptr) {
                unlink(name);
            }
        }
    }
    // Ending by the signal itself, not by an exit status, tells a shell or GNU parallel that
    // the program was stopped.
    signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
}

void catch_ending_signals() {
    main_thread = pthread_self();
    handlers_installed.store(1);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_ending_signal;
    ending_signal_set(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : ending_signals) {
        // nohup, and a shell's background job, start the program with signals ignored on
        // purpose.
        struct sigaction previous;
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
    // Under a file-size limit (ulimit -f) the default action kills the program in the middle of
    // a write, leaving its temporary file behind and saying nothing. Ignored, the write fails
    // with EFBIG like any other failed write: reported, removed, status 1. A handler of the
    // caller's own stays.
    struct sigaction previous;
    if (sigaction(SIGXFSZ, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
        signal(SIGXFSZ, SIG_IGN);
    }
}

// Without our handlers (lumivert-batch, a program of the library's own) nothing reads the
// tables from a signal, and the two changes of the mask around each step are only system calls:
// 100,000 small files made 12 of them per input in the batch, of 29 in all.
struct held_signals {
    sigset_t saved;
    bool changed;
};

static void block_ending_signals(held_signals* held) {
    held->changed = handlers_installed.load(std::memory_order_relaxed) != 0;
    if (held->changed) {
        sigset_t set;
        ending_signal_set(&set);
        pthread_sigmask(SIG_BLOCK, &set, &held->saved);
    }
}

static void restore_signals(const held_signals* held) {
    if (held->changed) {
        pthread_sigmask(SIG_SETMASK, &held->saved, nullptr);
    }
}

const char* file_error_text(int error) {
    return error == not_a_regular_file ? "not a regular file, not replaced" : strerror(error);
}

void report_file_error(const std::string& name, FILE* errors, conversion_watch* watch) {
    int error = errno;
    report_error(errors, watch, error_write, error, note_reason, "%s: %s", name.c_str(),
                 file_error_text(error));
}

static pending_table_record* table_of_slot(int slot) {
    pending_table_record* table = &pending_tables;
    for (int k = slot / pending_slots; k > 0; --k) {
        table = table->next.load();
    }
    return table;
}

// Without memory for one more table the file goes unremoved by a signal (slot -1).
static int take_slot(const char* name) {
    int base = 0;
    for (pending_table_record* table = &pending_tables; table != nullptr; base += pending_slots) {
        for (int k = 0; k < pending_slots; ++k) {
            int expected = 0;
            if (table->taken[k].load(std::memory_order_relaxed) == 0 &&
                table->taken[k].compare_exchange_strong(expected, 1)) {
                table->names[k].store(name);
                return base + k;
            }
        }
        pending_table_record* next = table->next.load();
        if (next == nullptr) {
            auto* added = new (std::nothrow) pending_table_record{};
            if (added == nullptr) {
                return -1;
            }
            // Another thread may have linked one in first; then that one is used.
            if (!table->next.compare_exchange_strong(next, added)) {
                delete added;
            }
            next = table->next.load();
        }
        table = next;
    }
    return -1;
}

static void release_slot(int slot) {
    pending_table_record* table = table_of_slot(slot);
    table->names[slot % pending_slots].store(nullptr);
    table->taken[slot % pending_slots].store(0);
}

// Without our handlers nothing reads the tables, and taking a slot was 15 threads of small
// files contending for the same few cache lines. A file created before the handlers are
// installed goes unremoved by a signal, as one whose slot could not be had.
static void arm(pending_output* pending) {
    pending->slot =
        handlers_installed.load(std::memory_order_relaxed) != 0 ? take_slot(pending->name) : -1;
}

static void disarm(pending_output* pending) {
    if (pending->slot >= 0) {
        release_slot(pending->slot);
        pending->slot = -1;
    }
}

// A temporary file is its writer's while the writer holds a lock on it, so that a clean-up of
// files left by conversions that ended (remove_stale_temporary) tells them from those of a
// conversion under way, in this process or another, on this host or another. The locks are
// open file description locks (F_OFD_SETLK): unlike flock they are byte-range locks, which NFS
// carries to its server, and unlike the older fcntl locks they stay with the descriptor, so
// that closing some other descriptor of the file in the process does not drop them. The lock is
// whole-file and exclusive; the clean-up asks for a shared one, which fails while it is held.
static int set_lock(int fd, short type) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock);
}

// 1 when the new file `fd` is locked, 0 when it is without a lock (a file system or a kernel
// without these locks: the file is then written as before, and a clean-up leaves it), -1 when
// a clean-up took it between its creation and the lock: it holds the lock now, or has removed
// the file, and another name is tried.
static int hold_lock(int fd, dev_t* device) {
    if (set_lock(fd, F_WRLCK) != 0) {
        return errno == EAGAIN || errno == EACCES ? -1 : 0;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return 1;
    }
    *device = status.st_dev;
    return status.st_nlink == 0 ? -1 : 1;
}

// 1 when closing a file of fd's file system can report nothing that its writes did not: these
// local file systems flush nothing at the close. NFS, FUSE or an overlay may report a failed
// write-back there, so their files are closed before the rename, and a copy of the descriptor
// holds the lock until then. Asked once per file system a context writes to: keeping the
// descriptor open spares the copy and its close, two calls of five on the table of descriptors
// that every thread of the process shares.
static int quiet_file_system(int fd) {
    int quiet = 0;
#ifdef __linux__
    static constexpr unsigned long quiet_systems[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,
                                                      BTRFS_SUPER_MAGIC, TMPFS_MAGIC};
    struct statfs system;
    if (fstatfs(fd, &system) == 0) {
        for (unsigned long type : quiet_systems) {
            quiet |= static_cast<unsigned long>(system.f_type) == type ? 1 : 0;
        }
    }
#else
    (void)fd;
#endif
    return quiet;
}

static int closes_quietly(int fd, dev_t device, reusable_output* reuse) {
    if (reuse != nullptr && reuse->device_known == 1 && reuse->device == device) {
        return reuse->device_closes_quietly;
    }
    int quiet = quiet_file_system(fd);
    if (reuse != nullptr) {
        reuse->device_known = 1;
        reuse->device = device;
        reuse->device_closes_quietly = quiet;
    }
    return quiet;
}

// The process's id, asked once and again after a fork: one system call per output otherwise.
// The children of one fork share the parent's clock and addresses, and only their ids keep
// their names apart.
static std::atomic<pid_t> known_process_id{0};

static void forget_process_id() {
    known_process_id.store(0);
}

static uint64_t process_id() {
    static const int registered = pthread_atfork(nullptr, nullptr, forget_process_id);
    (void)registered;
    pid_t id = known_process_id.load();
    if (id == 0) {
        id = getpid();
        known_process_id.store(id);
    }
    return static_cast<uint64_t>(id);
}

static constexpr char pending_prefix[] = ".lumivert-";
static constexpr int pending_letters = 6;

// The output's folder and ".lumivert-" in `pending_name`, and where the letters go after them;
// null with ENAMETOOLONG when the name would not fit.
static char* start_pending_name(const std::string& output_name, char* pending_name) {
    size_t slash = output_name.find_last_of('/');
    size_t directory_length = slash == std::string::npos ? 0 : slash + 1;
    if (directory_length + sizeof pending_prefix + pending_letters > sizeof pending_output::name) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(pending_name, output_name.data(), directory_length);
    memcpy(pending_name + directory_length, pending_prefix, sizeof pending_prefix);
    return pending_name + directory_length + sizeof pending_prefix - 1;
}

// The name buffer's address keeps two threads that start in the same nanosecond apart.
static uint64_t name_seed(const char* pending_name) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
           (process_id() << 42) ^ reinterpret_cast<uintptr_t>(pending_name);
}

// The next six letters or digits to try.
static void next_letters(uint64_t& state, char* letters) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static_assert(sizeof alphabet == 63, "62 letters and digits");
    state = state * 6364136223846793005u + 1442695040888963407u;
    uint64_t bits = state >> 16;
    for (int i = 0; i < pending_letters; ++i) {
        letters[i] = alphabet[bits % 62];
        bits /= 62;
    }
    letters[pending_letters] = '\0';
}

// Creates ".lumivert-" and six letters or digits in the output's directory, in pending_name.
// *locked is hold_lock's answer for the file made, *device its file system when it is locked.
// The file is created with its final permission bits, or with fewer when the umask (or a
// directory's default ACL) takes some away, so that nobody else can open it on the way.
static int create_pending(const std::string& output_name, char* pending_name, mode_t mode,
                          int* locked, dev_t* device) {
    char* letters = start_pending_name(output_name, pending_name);
    if (letters == nullptr) {
        return -1;
    }
    uint64_t state = name_seed(pending_name);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        next_letters(state, letters);
        int fd = open(pending_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            return fd;
        }
        if (fd >= 0) {
            int held = hold_lock(fd, device);
            if (held >= 0) {
                *locked = held;
                return fd;
            }
            close(fd);
        }
    }
    return -1;
}

// Opening the name itself for writing would have failed on a directory and on a file the user
// may not write; such a name keeps its refusal and its message. A symbolic link is replaced,
// and what it points to is left alone.
static int refused(const std::string& output_name, const struct stat& existing) {
    if (S_ISDIR(existing.st_mode)) {
        errno = EISDIR;
        return 1;
    }
    if (!S_ISLNK(existing.st_mode) &&
        faccessat(AT_FDCWD, output_name.c_str(), W_OK, AT_EACCESS) != 0) {
        return 1;
    }
    return 0;
}

// A FIFO, a device or a socket is some other program's end of a conversation, never an older
// output: replacing it would cut that off without a word.
static int special(const struct stat& existing) {
    return S_ISFIFO(existing.st_mode) || S_ISCHR(existing.st_mode) || S_ISBLK(existing.st_mode) ||
                   S_ISSOCK(existing.st_mode)
               ? 1
               : 0;
}

// 1 when the file that takes the output's name keeps the older file's permission bits: only
// when it is the caller's own, since another user's bits would hand that user the caller's file
// (a root-owned output writable by them). The set-id and sticky bits are never the output's.
static int keeps_mode(const struct stat& existing, int exists) {
    return exists == 1 && S_ISREG(existing.st_mode) && existing.st_uid == geteuid() ? 1 : 0;
}

// The stream's writes go to the file descriptor here, so that the first failure's errno is
// kept for the report: by the time libpng's error return reaches the driver, errno belongs to
// whatever ran since.
static ssize_t write_pending(void* cookie, const char* data, size_t size) {
    auto* pending = static_cast<pending_output*>(cookie);
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(pending->fd, data + written, size - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (pending->write_error == 0) {
                pending->write_error = n < 0 ? errno : ENOSPC;
            }
            // A short count, never -1: the stream then keeps its error indicator set.
            return static_cast<ssize_t>(written);
        }
        written += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(written);
}

static int close_pending(void* cookie) {
    auto* pending = static_cast<pending_output*>(cookie);
    if (pending->open_to_rename == 1) {
        pending->lock_fd = pending->fd;
        pending->fd = -1;
        return 0;
    }
    int closed = close(pending->fd);
    if (closed != 0 && pending->write_error == 0) {
        pending->write_error = errno;
    }
    pending->fd = -1;
    return closed;
}

static ssize_t write_reused(void* cookie, const char* data, size_t size) {
    return write_pending(static_cast<reusable_output*>(cookie)->current, data, size);
}

// The output's stream: the reusable one when it is free, else one of the output's own.
static FILE* stream_for(pending_output* pending, reusable_output* reuse) {
    if (reuse == nullptr || reuse->current != nullptr) {
        return fopencookie(pending, "wb", {nullptr, write_pending, nullptr, close_pending});
    }
    if (reuse->stream == nullptr) {
        reuse->stream = fopencookie(reuse, "wb", {nullptr, write_reused, nullptr, nullptr});
        if (reuse->stream == nullptr) {
            return nullptr;
        }
    }
    reuse->current = pending;
    pending->reuse = reuse;
    return reuse->stream;
}

// fclose's part for a reused stream: what is buffered written, the file closed, and the stream
// left as a new one for the next output. EOF when the writing or the closing failed.
static int release_stream(FILE* output, pending_output* pending) {
    int closed = fflush(output);
    if (close_pending(pending) != 0) {
        closed = EOF;
    }
    // A failed flush may leave bytes behind; they were this file's.
    __fpurge(output);
    clearerr(output);
    pending->reuse->current = nullptr;
    pending->reuse = nullptr;
    return closed;
}

void free_reusable_output(reusable_output& reusable) {
    if (reusable.stream != nullptr) {
        fclose(reusable.stream);
        reusable.stream = nullptr;
    }
}

// The folder entry of an output renamed into place, on disk when asked. A failure here leaves
// a whole file under its name all the same, so it is not the conversion's.
static void sync_folder(const std::string& output_name, int sync) {
    if (sync == 0) {
        return;
    }
    size_t slash = output_name.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : output_name.substr(0, slash + 1);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// A copy of `fd` that keeps its lock after it is closed, or -1 when half the process's
// descriptors already do: the file then waits unlocked.
// The limit is asked only when a few are held already: no process runs under a limit of fewer
// than 16 descriptors, and asking for each output was one more system call for every file.
static constexpr int locks_below_any_limit = 8;

// 1 when one more descriptor may hold a lock, counted until drop_lock.
static int count_lock_descriptor() {
    int held = lock_descriptors.fetch_add(1);
    struct rlimit limit;
    long most = held < locks_below_any_limit ? locks_below_any_limit
                : getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                    ? static_cast<long>(limit.rlim_cur / 2)
                    : 1 << 20;
    if (held >= most) {
        --lock_descriptors;
        return 0;
    }
    return 1;
}

static int keep_lock(int fd) {
    if (count_lock_descriptor() == 0) {
        return -1;
    }
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        --lock_descriptors;
    }
    return copy;
}

static void drop_lock(int* lock_fd) {
    if (*lock_fd >= 0) {
        close(*lock_fd);
        *lock_fd = -1;
        --lock_descriptors;
    }
}

#if defined(__linux__) && defined(O_TMPFILE) && !defined(__EMSCRIPTEN__)
// Whether a file made without a name can be given one: through /proc/self/fd, since linkat's
// AT_EMPTY_PATH needs a capability. Asked once.
static int can_link_unnamed() {
    static const int answer = access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
    return answer;
}

// closes_quietly for an unnamed file, asked once per folder a context writes to: the answer
// kept for `folder`, or -1 when none is.
static int kept_folder_answer(const reusable_output* reuse, const char* folder) {
    return reuse != nullptr && reuse->folder_known == 1 && strcmp(reuse->folder, folder) == 0
               ? reuse->folder_closes_quietly
               : -1;
}

static int folder_closes_quietly(int fd, const char* folder, reusable_output* reuse) {
    int quiet = quiet_file_system(fd);
    size_t length = strlen(folder);
    if (reuse != nullptr && length < sizeof reuse->folder) {
        memcpy(reuse->folder, folder, length + 1);
        reuse->folder_known = 1;
        reuse->folder_closes_quietly = quiet;
    }
    return quiet;
}

// An output whose name nothing has yet is made without a name (O_TMPFILE) and linked under it at
// the end: nothing else can find the file on the way, so it needs no lock and no check that a
// clean-up took it, a link puts it in place without a rename, and a kill or a crash leaves
// nothing behind. Its descriptor stays open until the link, so the file system must be one whose
// close reports nothing, and one is counted among those that hold locks. 0 with the file in
// `pending`, or -1 when this way is closed (no O_TMPFILE there, another file system, no /proc, no
// descriptor to spare): the output then has a temporary name, and its errors are that way's.
static int open_unnamed(const std::string& output_name, mode_t mode, pending_output* pending,
                        reusable_output* reuse) {
    char* letters = can_link_unnamed() == 1 ? start_pending_name(output_name, pending->name)
                                            : nullptr;
    if (letters == nullptr) {
        return -1;
    }
    char* folder_end = letters - (sizeof pending_prefix - 1);
    *folder_end = '\0';
    const char* folder = folder_end == pending->name ? "." : pending->name;
    int known = kept_folder_answer(reuse, folder);
    if (known == 0 || count_lock_descriptor() == 0) {
        return -1;
    }
    int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0 && (known == 1 || folder_closes_quietly(fd, folder, reuse) == 1)) {
        pending->name[0] = '\0';
        pending->fd = fd;
        pending->unnamed = 1;
        pending->open_to_rename = 1;
        return 0;
    }
    if (fd >= 0) {
        close(fd);
    }
    --lock_descriptors;
    return -1;
}

// Gives the unnamed file `fd` the output's name. Something may have taken the name since it was
// looked at: that is replaced, as a rename would replace it, through a temporary name of the
// file's own, locked first so that no clean-up takes it on the way. 0, or -1 with errno.
static int link_unnamed(int fd, const std::string& output_name) {
    char path[48];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, path, AT_FDCWD, output_name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    char pending_name[sizeof pending_output::name];
    char* letters = errno == EEXIST ? start_pending_name(output_name, pending_name) : nullptr;
    if (letters == nullptr) {
        return -1;
    }
    set_lock(fd, F_WRLCK);
    uint64_t state = name_seed(pending_name);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        next_letters(state, letters);
        if (linkat(AT_FDCWD, path, AT_FDCWD, pending_name, AT_SYMLINK_FOLLOW) == 0) {
            int renamed = rename(pending_name, output_name.c_str());
            int error = errno;
            if (renamed != 0) {
                unlink(pending_name);
            }
            errno = error;
            return renamed;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}
#else
static int open_unnamed(const std::string&, mode_t, pending_output*, reusable_output*) {
    return -1;
}

static int link_unnamed(int, const std::string&) {
    errno = ENOSYS;
    return -1;
}
#endif

// The file takes the output's name: by a rename, or by a link for an unnamed one.
static int put_in_place(const char* name, int fd, const std::string& output_name) {
    return name[0] == '\0' ? link_unnamed(fd, output_name) : rename(name, output_name.c_str());
}

static void remove_pending(pending_output* pending) {
    held_signals saved;
    block_ending_signals(&saved);
    if (pending->name[0] != '\0') {
        unlink(pending->name);
    }
    disarm(pending);
    restore_signals(&saved);
    drop_lock(&pending->lock_fd);
}

FILE* open_beside(const std::string& output_name, int refuse_unwritable, pending_output* pending,
                  reusable_output* reuse) {
    pending->slot = -1;
    pending->fd = -1;
    pending->write_error = 0;
    pending->reuse = nullptr;
    pending->locked = 0;
    pending->lock_fd = -1;
    pending->open_to_rename = 0;
    pending->sync = 0;
    pending->unnamed = 0;
    struct stat existing;
    int exists = lstat(output_name.c_str(), &existing) == 0 ? 1 : 0;
    if (exists == 1 && special(existing) == 1) {
        errno = not_a_regular_file;
        return nullptr;
    }
    if (exists == 1 && refuse_unwritable == 1 && refused(output_name, existing) == 1) {
        return nullptr;
    }
    int keep = keeps_mode(existing, exists);
    mode_t mode = keep == 1 ? existing.st_mode & 0777 : 0666;
    if (exists == 0 && open_unnamed(output_name, mode, pending, reuse) == 0) {
        FILE* output = stream_for(pending, reuse);
        if (output == nullptr) {
            int error = errno;
            pending->lock_fd = pending->fd;
            remove_pending(pending);
            errno = error;
        }
        return output;
    }
    held_signals saved;
    block_ending_signals(&saved);
    dev_t device = 0;
    int fd = create_pending(output_name, pending->name, mode, &pending->locked, &device);
    int error = errno;
    if (fd >= 0) {
        arm(pending);
    }
    restore_signals(&saved);
    if (fd < 0) {
        errno = error;
        return nullptr;
    }
    // The umask may have taken bits away at the creation; an older file of the caller's own
    // gets exactly its bits back.
    if (keep == 1) {
        fchmod(fd, mode);
    }
    pending->fd = fd;
    pending->open_to_rename = pending->locked == 1 ? closes_quietly(fd, device, reuse) : 0;
    FILE* output = stream_for(pending, reuse);
    if (output == nullptr) {
        error = errno;
        close(fd);
        remove_pending(pending);
        errno = error;
    }
    return output;
}

// A full disk often shows only when the last buffered bytes are written at the close; a file
// that did not close cleanly, or lost bytes on the way, has failed. The stream alone would not
// tell: after a failed flush it drops its buffer, takes later writes and may close without an
// error. After a failure inside libpng, whose own lines say only "Write Error", this names the
// file and the reason.
static int close_pending_stream(FILE* output, pending_output* pending,
                                const std::string& output_name, int failed, FILE* errors,
                                conversion_watch* watch) {
    // The lock lives as long as one descriptor of the file's open description: the file's own,
    // left open where closing it reports nothing, or else a copy holds it from the close to the
    // rename or the removal. Without a descriptor to spare (a stream of
    // thousands of images under a low limit) the file waits unlocked, as one of a file system
    // without locks does, rather than fail the outputs after it.
    pending->lock_fd = -1;
    // An unnamed file's descriptor was counted when it was made.
    if (pending->open_to_rename == 1 && pending->unnamed == 0) {
        pending->open_to_rename = count_lock_descriptor();
    }
    if (pending->locked == 1 && pending->open_to_rename == 0) {
        pending->lock_fd = keep_lock(pending->fd);
    }
    if (pending->sync == 1 && pending->write_error == 0 &&
        (fflush(output) != 0 || fdatasync(pending->fd) != 0) && pending->write_error == 0) {
        pending->write_error = errno;
    }
    int closed = pending->reuse != nullptr ? release_stream(output, pending) : fclose(output);
    if (pending->write_error == 0 && closed != 0) {
        pending->write_error = errno;
    }
    if (pending->write_error != 0) {
        errno = pending->write_error;
        // A writer that failed before has said why; the file's reason comes after it.
        report_file_error(output_name, errors, failed == 0 ? watch : nullptr);
        failed = 1;
    }
    return failed;
}

int finish_beside(FILE* output, pending_output* pending, const std::string& output_name, int failed,
                  FILE* errors, conversion_watch* watch) {
    failed = close_pending_stream(output, pending, output_name, failed, errors, watch);
    if (failed == 0) {
        held_signals saved;
        block_ending_signals(&saved);
        int renamed = put_in_place(pending->name, pending->lock_fd, output_name);
        int error = errno;
        if (renamed == 0) {
            disarm(pending);
        }
        restore_signals(&saved);
        if (renamed == 0) {
            drop_lock(&pending->lock_fd);
            sync_folder(output_name, pending->sync);
        } else {
            errno = error;
            report_file_error(output_name, errors, watch);
            failed = 1;
        }
    }
    if (failed != 0) {
        remove_pending(pending);
    }
    return failed;
}

int close_beside(FILE* output, pending_output* pending, const std::string& output_name, int failed,
                 FILE* errors, conversion_watch* watch, char* kept_name, kept_output* kept) {
    failed = close_pending_stream(output, pending, output_name, failed, errors, watch);
    if (failed != 0) {
        remove_pending(pending);
        return 1;
    }
    // The handler's slot moves to the short copy while the signals wait.
    strcpy(kept_name, pending->name);
    held_signals saved;
    block_ending_signals(&saved);
    if (pending->slot >= 0) {
        table_of_slot(pending->slot)->names[pending->slot % pending_slots].store(kept_name);
    }
    restore_signals(&saved);
    kept->name = kept_name;
    kept->slot = pending->slot;
    kept->lock_fd = pending->lock_fd;
    kept->sync = pending->sync;
    pending->slot = -1;
    pending->lock_fd = -1;
    return 0;
}

static void release_kept(kept_output* kept) {
    if (kept->slot >= 0) {
        release_slot(kept->slot);
        kept->slot = -1;
    }
}

int rename_kept(kept_output* kept, const std::string& output_name, FILE* errors,
                conversion_watch* watch) {
    held_signals saved;
    block_ending_signals(&saved);
    int renamed = put_in_place(kept->name, kept->lock_fd, output_name);
    int error = errno;
    if (renamed == 0) {
        release_kept(kept);
    }
    restore_signals(&saved);
    if (renamed == 0) {
        drop_lock(&kept->lock_fd);
        sync_folder(output_name, kept->sync);
    } else {
        errno = error;
        report_file_error(output_name, errors, watch);
        remove_kept(kept);
        return 1;
    }
    return 0;
}

void remove_kept(kept_output* kept) {
    held_signals saved;
    block_ending_signals(&saved);
    if (kept->name[0] != '\0') {
        unlink(kept->name);
    }
    release_kept(kept);
    restore_signals(&saved);
    drop_lock(&kept->lock_fd);
}

int temporary_file_name(const char* name) {
    static constexpr char prefix[] = ".lumivert-";
    static constexpr size_t prefix_length = sizeof prefix - 1;
    static constexpr size_t letter_count = 6;
    if (strncmp(name, prefix, prefix_length) != 0 || strlen(name) != prefix_length + letter_count) {
        return 0;
    }
    for (size_t i = prefix_length; i < prefix_length + letter_count; ++i) {
        char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return 0;
        }
    }
    return 1;
}

int remove_stale_temporary(const char* path) {
    const char* slash = strrchr(path, '/');
    struct stat named;
    if (temporary_file_name(slash == nullptr ? path : slash + 1) == 0 || lstat(path, &named) != 0 ||
        !S_ISREG(named.st_mode) || named.st_uid != geteuid()) {
        return 0;
    }
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // The name is checked again under the lock: the writer may have renamed its file into
    // place, and the name be another's by now.
    int removed = 0;
    struct stat opened;
    if (set_lock(fd, F_RDLCK) == 0 && fstat(fd, &opened) == 0 && lstat(path, &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino && unlink(path) == 0) {
        removed = 1;
    }
    close(fd);
    return removed;
}

int remove_stale_temporaries(const char* folder) {
    DIR* listing = opendir(folder);
    if (listing == nullptr) {
        return 0;
    }
    int removed = 0;
    std::string path = folder;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    size_t length = path.size();
    while (struct dirent* entry = readdir(listing)) {
        if (temporary_file_name(entry->d_name) == 1) {
            path.resize(length);
            path += entry->d_name;
            removed += remove_stale_temporary(path.c_str());
        }
    }
    closedir(listing);
    return removed;
}

} // namespace lumivert
