/* An LD_PRELOAD shim for the batch's crash tests: it records, in the file named by
 * SYNC_SHIM_LOG, the calls that decide what a crash leaves on disk, in the order they happen:
 * a rename once it is done ("rename NEW"), a link that gives a file made without a name its
 * output's name ("link NEW"), a syncfs or sync when it begins and when it ends
 * ("syncfs begin FILE", "syncfs end FILE", "sync begin", "sync end"), an fsync or fdatasync with
 * its file's name, and each
 * journal record written ("record LINE", a write that begins with "file\t"). The test then
 * checks that every output a record names was renamed before a sync began that ended before
 * the record was written. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Set before main, while there is one thread: the batch's threads only read them. */
static int log_fd = -1;
static int (*real_rename)(const char*, const char*);
static int (*real_linkat)(int, const char*, int, const char*, int);
static int (*real_syncfs)(int);
static void (*real_sync)(void);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);

__attribute__((constructor)) static void start_log(void) {
    real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    real_linkat = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
    real_syncfs = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
    real_sync = (void (*)(void))dlsym(RTLD_NEXT, "sync");
    real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    const char* name = getenv("SYNC_SHIM_LOG");
    if (name != NULL) {
        log_fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
}

static void note(const char* text, size_t length) {
    if (log_fd >= 0) {
        /* The system call itself: write() is the shim's own. */
        syscall(SYS_write, log_fd, text, length);
    }
}

static void note_with(const char* what, const char* name) {
    char line[8192];
    int length = snprintf(line, sizeof line, "%s %s\n", what, name);
    if (length > 0 && (size_t)length < sizeof line) {
        note(line, (size_t)length);
    }
}

static void note_descriptor(const char* what, int fd) {
    char link[64];
    char name[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, name, sizeof name - 1);
    name[length > 0 ? length : 0] = '\0';
    note_with(what, name);
}

int rename(const char* from, const char* to) {
    int result = real_rename(from, to);
    if (result == 0) {
        note_with("rename", to);
    }
    return result;
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    int result = real_linkat(from_folder, from, to_folder, to, flags);
    if (result == 0) {
        note_with("link", to);
    }
    return result;
}

int syncfs(int fd) {
    note_descriptor("syncfs begin", fd);
    int result = real_syncfs(fd);
    note_descriptor("syncfs end", fd);
    return result;
}

void sync(void) {
    note("sync begin\n", 11);
    real_sync();
    note("sync end\n", 9);
}

int fsync(int fd) {
    int result = real_fsync(fd);
    note_descriptor("fsync", fd);
    return result;
}

int fdatasync(int fd) {
    int result = real_fdatasync(fd);
    note_descriptor("fdatasync", fd);
    return result;
}

ssize_t write(int fd, const void* data, size_t size) {
    ssize_t written = syscall(SYS_write, fd, data, size);
    if (written > 0 && size > 5 && memcmp(data, "file\t", 5) == 0) {
        note("record ", 7);
        note(data, (size_t)written);
    }
    return written;
}
