#include "platform/powershell.h"

#include "platform/spawn.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform_powershell {

namespace {

using platform_process::ChildProcess;
using platform_process::PipeEnd;
using Clock = std::chrono::steady_clock;

// How long a killed process may take to be reaped before the child's destructor takes over.
constexpr std::chrono::milliseconds REAP_LIMIT{2'000};

void kill_and_reap(ChildProcess& child)
{
    (void)platform_process::kill_process_group(child.process_group()); // a group already gone is fine
    (void)child.kill();
    (void)child.wait_for(REAP_LIMIT);
}

// Reads what the pipe holds now, keeping it while `into` has room; closes it at the end of the stream.
std::expected<void, int> drain(std::optional<PipeEnd>& pipe, std::string& into, bool& cut)
{
    if (!pipe || !pipe->is_open())
        return {};
    std::array<char, 16 * 1024> buffer{};
    while (true) {
        auto read = platform_process::read_some(*pipe, buffer);
        if (!read)
            return std::unexpected(read.error().error_number);
        if (read->would_block)
            return {};
        if (read->bytes == 0) {
            pipe->close();
            return {};
        }
        auto const room = MAX_POWERSHELL_STREAM_BYTES - into.size();
        into.append(buffer.data(), std::min(room, read->bytes));
        cut = cut || read->bytes > room;
    }
}

bool is_open(std::optional<PipeEnd> const& pipe) { return pipe && pipe->is_open(); }

} // namespace

std::optional<std::string> find_powershell()
{
    char const* path = std::getenv("PATH");
    std::string_view const folders = path ? path : "";
    for (std::string_view const name : {"pwsh", "powershell"}) {
        if (auto found = platform_process::find_in_path(name, folders))
            return found;
    }
    return std::nullopt;
}

static std::expected<PowerShellOutput, PowerShellFailure> run_powershell(std::vector<std::string> args,
                                                                         PowerShellLimits const& limits)
{
    auto program = find_powershell();
    if (!program)
        return std::unexpected(PowerShellFailure{PowerShellFailureKind::SpawnFailed, ENOENT});
    auto child = platform_process::spawn_process({
        .program = *program,
        .args = std::move(args),
        .stdin_stream = platform_process::ChildStream::Inherit,
    });
    if (!child)
        return std::unexpected(PowerShellFailure{PowerShellFailureKind::SpawnFailed, child.error().error_number});

    auto const started = Clock::now();
    auto out_pipe = child->take_stdout();
    auto err_pipe = child->take_stderr();
    PowerShellOutput output;
    bool exited = false;
    auto fail = [&](PowerShellFailureKind kind, int error_number) {
        kill_and_reap(*child);
        return std::unexpected(PowerShellFailure{kind, error_number});
    };
    while (true) {
        if (!exited) {
            auto status = child->try_wait();
            if (!status)
                return fail(PowerShellFailureKind::WaitFailed, status.error().error_number);
            exited = status->has_value();
            if (exited) {
                output.exit_code = (*status)->code;
                output.exit_signal = (*status)->signal;
            }
        }
        // NB: Something the script started may still hold the pipes after it exited; the output is complete only
        // at their end.
        if (exited && !is_open(out_pipe) && !is_open(err_pipe))
            return output;
        auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        if (elapsed >= limits.time_limit)
            return fail(PowerShellFailureKind::TimedOut, 0);
        std::array<platform_process::WaitItem, 2> const items{{
            {.fd = is_open(out_pipe) ? out_pipe->fd() : -1},
            {.fd = is_open(err_pipe) ? err_pipe->fd() : -1},
        }};
        auto ready = platform_process::wait_ready(items, std::min(limits.poll_interval, limits.time_limit - elapsed));
        if (!ready)
            return fail(PowerShellFailureKind::CollectFailed, ready.error().error_number);
        if (auto drained = drain(out_pipe, output.out, output.out_cut); !drained)
            return fail(PowerShellFailureKind::CollectFailed, drained.error());
        if (auto drained = drain(err_pipe, output.err, output.err_cut); !drained)
            return fail(PowerShellFailureKind::CollectFailed, drained.error());
    }
}

std::expected<PowerShellOutput, PowerShellFailure> run_encoded_command(std::string_view encoded_command,
                                                                       PowerShellLimits const& limits)
{
    return run_powershell({"-NoProfile", "-NonInteractive", "-EncodedCommand", std::string(encoded_command)}, limits);
}

std::expected<PowerShellOutput, PowerShellFailure> run_command(std::string_view script, PowerShellLimits const& limits)
{
    return run_powershell(
        {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(script)}, limits);
}

} // namespace platform_powershell
