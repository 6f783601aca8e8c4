// A small full disk for a test: `work` runs in a child process in a mount namespace of its own, where `folder`
// is a fresh tmpfs of `bytes` bytes, and its answer comes back as text. The namespace (and the mount) end with
// the child, so nothing outlives the test. Root gets the namespace directly; anyone else through a user
// namespace that maps them to root. Nothing when the system allows neither: the caller skips.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace test_support {

namespace small_disk_detail {

inline bool write_proc(char const* path, std::string const& text)
{
    int const fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool const written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// In the child: a mount namespace of its own, as root or through a user namespace.
inline bool enter_namespace()
{
    if (::unshare(CLONE_NEWNS) == 0)
        return true;
    uid_t const uid = ::getuid();
    gid_t const gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    return write_proc("/proc/self/setgroups", "deny") && write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
        && write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

} // namespace small_disk_detail

inline std::optional<std::string> run_on_small_disk(std::filesystem::path const& folder, std::size_t bytes,
    std::function<std::string()> const& work)
{
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return std::nullopt;
    std::fflush(nullptr);
    pid_t const child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::string answer = "\x01"; // no namespace or no mount: the caller skips
        if (small_disk_detail::enter_namespace()
            && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                   ("size=" + std::to_string(bytes) + ",mode=0700").c_str()) == 0)
            answer = work();
        (void)!::write(pipe_ends[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (answer == "\x01" || !WIFEXITED(status))
        return std::nullopt;
    return answer;
}

} // namespace test_support
