/* An LD_PRELOAD shim for the batch's crash tests: it records, in the file named by
 * SYNC_SHIM_LOG, the calls that decide what a crash leaves on disk, in the order they happen:
 * a rename once it is done ("rename NEW"), a syncfs, fsync or fdatasync when it begins and when
 * it ends ("syncfs begin", "syncfs end"; fsync and fdatasync with the file's name), and each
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

static void note(const char* text, size_t length) {
    static int log_fd = -1;
    if (log_fd < 0) {
        const char* name = getenv("SYNC_SHIM_LOG");
        if (name == NULL) {
            return;
        }
        log_fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            return;
        }
    }
    /* The system call itself: write() is the shim's own. */
    syscall(SYS_write, log_fd, text, length);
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
    static int (*real)(const char*, const char*);
    if (real == NULL) {
        real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    }
    int result = real(from, to);
    if (result == 0) {
        note_with("rename", to);
    }
    return result;
}

int syncfs(int fd) {
    static int (*real)(int);
    if (real == NULL) {
        real = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
    }
    note_descriptor("syncfs begin", fd);
    int result = real(fd);
    note_descriptor("syncfs end", fd);
    return result;
}

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) {
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    }
    int result = real(fd);
    note_descriptor("fsync", fd);
    return result;
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (real == NULL) {
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    }
    int result = real(fd);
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
