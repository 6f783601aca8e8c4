#include "platform/kill_pid.h"

#include "platform/process.h"
#include "support/str_cat.h"

#include <cerrno>
#include <cstdio>

namespace platform_process {

std::expected<void, std::string> kill_pid(std::uint32_t pid, std::optional<std::uint32_t> kept)
{
    // An id above INT32_MAX turns negative here, which the tree kill refuses along with 0, 1 and our own pid.
    auto killed = kept == pid ? std::unexpected(SystemError{str_cat("refusing to kill the process that keeps ours ", pid), EINVAL})
                              : kill_process_tree(static_cast<std::int32_t>(pid));
    // A process that ended before we got to it needs no stopping.
    bool const gone = !killed && killed.error().call == "kill" && killed.error().error_number == ESRCH;
    std::expected<void, std::string> outcome;
    if (!killed && !gone)
        outcome = std::unexpected(str_cat("Failed to kill PID ", pid, ": ", killed.error().message()));
    auto const line = outcome ? str_cat("Killed PID ", pid, "\n") : str_cat(outcome.error(), "\n");
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return outcome;
}

} // namespace platform_process
