// What the process tree walks and the group checks read of /proc/PID on Linux: the first fields of its stat, and
// whether its environment (as it was at its start) holds an entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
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

// Whether the process's environment holds `entry` ("NAME=VALUE") exactly; false when it cannot be read.
[[nodiscard]] bool environment_holds(pid_t pid, std::string_view entry);

} // namespace platform_process
