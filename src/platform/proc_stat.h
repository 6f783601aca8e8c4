// The first fields of /proc/PID/stat on Linux: what the process tree walks and the group checks need.
#pragma once

#include <optional>
#include <sys/types.h>

namespace platform_process {

struct ProcStat {
    char state = '?'; // 'R', 'S', 'Z' (a zombie), 'X' (dead)...
    pid_t parent = 0;
    pid_t group = 0;
};

// Nothing when the process is gone or the line does not read as expected.
[[nodiscard]] std::optional<ProcStat> read_proc_stat(pid_t pid);

} // namespace platform_process
