/* A full disk for the window tests, which cannot mount a small file system of their own without root. Preloaded
 * into a program (LD_PRELOAD), it answers every write(2) to a file below the folder KELVO_TEST_DISK_FULL_BELOW
 * names with ENOSPC, as a full disk does; other writes, and every write without the variable, go through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*WriteCall)(int, void const*, size_t);

/* Whether the descriptor names a file below the folder (its path as the kernel keeps it). */
static int below_full_folder(int fd)
{
    char const* folder = getenv("KELVO_TEST_DISK_FULL_BELOW");
    if (!folder || !*folder)
        return 0;
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t const length = readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return 0;
    target[length] = '\0';
    size_t const prefix = strlen(folder);
    return strncmp(target, folder, prefix) == 0 && target[prefix] == '/';
}

ssize_t write(int fd, void const* bytes, size_t count)
{
    static WriteCall real_write = NULL;
    if (!real_write)
        real_write = (WriteCall)dlsym(RTLD_NEXT, "write");
    if (count > 0 && below_full_folder(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real_write(fd, bytes, count);
}
