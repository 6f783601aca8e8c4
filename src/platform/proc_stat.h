// The first fields of /proc/PID/stat on Linux: what the process tree walks and the group checks need.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace platform_process {

struct ProcStat {
    char state = '?'; // 'R', 'S', 'Z' (a zombie), 'X' (dead)...
    pid_t parent = 0;
    pid_t group = 0;
    std::uint64_t start_time = 0; // clock ticks after boot: with the pid, names one process for good
};

// Nothing when the process is gone or the line does not read as expected.
[[nodiscard]] std::optional<ProcStat> read_proc_stat(pid_t pid);

} // namespace platform_process
