// What the tests of owned work entries need to stand for an owner and an age without waiting: a pid that ran and
// has ended, and an entry made older with utimensat.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// A pid that ran and has ended (reaped), so no process holds it until the system hands it out again.
inline pid_t ended_pid()
{
    pid_t const child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Sets the entry's access and modification times `by` into the past; a link's own times, not its target's.
inline void make_older(std::filesystem::path const& path, std::chrono::seconds by)
{
    auto const then = ::time(nullptr) - by.count();
    timespec const times[2] = { { then, 0 }, { then, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

} // namespace test_support
