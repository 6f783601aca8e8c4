#include "platform/proc_stat.h"

#include "file_system/file_system_read.h"
#include "support/str_cat.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace platform_process {

// Reads the next space-ended number and moves past it.
static std::optional<pid_t> take_number(std::string_view& text)
{
    pid_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc())
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (!text.empty() && text[0] == ' ')
        text.remove_prefix(1);
    return value;
}

std::optional<ProcStat> read_proc_stat(pid_t pid)
{
    auto const path = str_cat("/proc/", pid, "/stat");
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[512];
    ssize_t got = 0;
    do {
        got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0)
        return std::nullopt;

    // "PID (COMM) STATE PPID PGRP ...", where COMM may hold spaces and parentheses.
    std::string_view stat(buffer, static_cast<std::size_t>(got));
    auto const comm_end = stat.rfind(')');
    if (comm_end == std::string_view::npos)
        return std::nullopt;
    stat.remove_prefix(comm_end + 1);
    if (stat.size() < 3 || stat[0] != ' ' || stat[2] != ' ')
        return std::nullopt;
    ProcStat row{.state = stat[1]};
    stat.remove_prefix(3);
    auto const parent = take_number(stat);
    auto const group = parent ? take_number(stat) : std::nullopt;
    if (!group)
        return std::nullopt;
    row.parent = *parent;
    row.group = *group;
    // Fields 6 to 21 (session to itrealvalue) come before the start time, field 22.
    for (int field = 6; field < 22; ++field) {
        auto const space = stat.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        stat.remove_prefix(space + 1);
    }
    auto const [end, error] = std::from_chars(stat.data(), stat.data() + stat.size(), row.start_time);
    if (error != std::errc() || end == stat.data())
        return std::nullopt;
    return row;
}

bool environment_holds(pid_t pid, std::string_view entry)
{
    auto const read = file_system::read_regular_file(str_cat("/proc/", pid, "/environ"), file_system::NO_READ_BOUND);
    if (!read)
        return false;
    std::string_view const environment = *read;
    for (std::size_t start = 0; start < environment.size();) {
        auto end = environment.find('\0', start);
        if (end == std::string_view::npos)
            end = environment.size();
        if (environment.substr(start, end - start) == entry)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace platform_process
