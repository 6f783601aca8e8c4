#include "platform/kill_pid.h"

#include "platform/process.h"
#include "support/str_cat.h"

#include <cstdio>

namespace platform_process {

void kill_pid(std::uint32_t pid)
{
    // An id above INT32_MAX turns negative here, which the tree kill refuses along with 0, 1 and our own pid.
    auto const killed = kill_process_tree(static_cast<std::int32_t>(pid));
    auto const line = killed ? str_cat("Killed PID ", pid, "\n")
                             : str_cat("Failed to kill PID ", pid, ": ", killed.error().message(), "\n");
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace platform_process
