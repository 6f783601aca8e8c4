// Starting child processes with piped standard streams, in a process group of their own, and tied to the thread
// that starts them; waiting for them with a limit; and the process-group operations that stand in for a job
// object (kill everything in it, count what is left). Spawning blocks only until the child has exec'd.
// A ChildProcess lives on one thread at a time.
#pragma once

#include "platform/spawn_pipe.h"
#include "support/system_error.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform_process {

enum class ChildStream { Inherit, Null, Pipe };
enum class ProcessGroup { Inherit, Own, NewSession };
enum class OnSpawnerExit { Live, Kill };

struct SpawnRequest {
    std::string program = {};          // a path, or a bare name looked up in PATH
    std::vector<std::string> args = {}; // after the program name
    std::vector<std::pair<std::string, std::string>> env = {}; // set over the inherited environment, in order
    ChildStream stdin_stream = ChildStream::Pipe;
    ChildStream stdout_stream = ChildStream::Pipe;
    ChildStream stderr_stream = ChildStream::Pipe;
    // Own: the child leads a new group (created before exec, so nothing it starts can escape it).
    // NewSession: the child leads a new session (setsid), so it outlives our session and its terminal.
    ProcessGroup group = ProcessGroup::Own;
    // Kill: the child gets SIGKILL when the spawning thread ends.
    // NB: The kernel ties this to the thread, not the process, so spawn from a thread that outlives the child.
    OnSpawnerExit on_spawner_exit = OnSpawnerExit::Kill;
    // A descriptor (3 or above) the child keeps under the same number; every other one above 2 is closed.
    int pass_fd = -1;
};

struct ExitStatus {
    std::optional<int> code = std::nullopt;   // when the child exited
    std::optional<int> signal = std::nullopt; // when a signal ended it

    bool operator==(ExitStatus const&) const = default;
};

class ChildProcess {
public:
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;
    // A child still running is killed (SIGKILL to the child itself) and reaped.
    ~ChildProcess();

    [[nodiscard]] std::int32_t pid() const { return m_pid; }
    // The group the child was started in: its own pid for ProcessGroup::Own, else 0.
    [[nodiscard]] std::int32_t process_group() const { return m_group; }
    [[nodiscard]] bool is_reaped() const { return m_status.has_value(); }

    // Each pipe can be taken once; none for a stream that is not piped.
    [[nodiscard]] std::optional<PipeEnd> take_stdin() { return take(m_stdin); }
    [[nodiscard]] std::optional<PipeEnd> take_stdout() { return take(m_stdout); }
    [[nodiscard]] std::optional<PipeEnd> take_stderr() { return take(m_stderr); }

    // The exit status when the child has ended (it is reaped then), else none; does not wait.
    [[nodiscard]] std::expected<std::optional<ExitStatus>, SystemError> try_wait();
    // Waits up to the limit for the child to end. None at the limit, or as soon as `wake_fd` (when not negative)
    // is readable.
    [[nodiscard]] std::expected<std::optional<ExitStatus>, SystemError> wait_for(std::chrono::milliseconds limit,
                                                                                int wake_fd = -1);
    // SIGKILL to the child itself; succeeds at once for a child already reaped.
    [[nodiscard]] std::expected<void, SystemError> kill();
    // Lets the child run on without us: its pipes are closed and a background thread reaps it when it ends.
    void detach();

private:
    friend std::expected<ChildProcess, SystemError> spawn_process(SpawnRequest const& request);
    ChildProcess(std::int32_t pid, std::int32_t group) : m_pid(pid), m_group(group) {}

    static std::optional<PipeEnd> take(std::optional<PipeEnd>& pipe) { return std::exchange(pipe, std::nullopt); }
    void release();

    std::int32_t m_pid = 0;
    std::int32_t m_group = 0;
    std::optional<ExitStatus> m_status;
    std::optional<PipeEnd> m_stdin;
    std::optional<PipeEnd> m_stdout;
    std::optional<PipeEnd> m_stderr;
};

// Starts the program. Errors name the call that failed, e.g. "execve: No such file or directory" for a program
// that does not exist or is not found in PATH.
[[nodiscard]] std::expected<ChildProcess, SystemError> spawn_process(SpawnRequest const& request);

// The first executable regular file called `name` in the colon-separated folders of `path_variable`.
[[nodiscard]] std::optional<std::string> find_in_path(std::string_view name, std::string_view path_variable);

// SIGKILL to every process of the group. A group that has no process left is success. Refuses groups that would
// hit init or every process (<= 1) and our own group.
[[nodiscard]] std::expected<void, SystemError> kill_process_group(std::int32_t group);

// SIGSTOP to every process of the group, so none of them runs (or notices the others end) until it is killed.
// The same groups are refused as by kill_process_group.
[[nodiscard]] std::expected<void, SystemError> stop_process_group(std::int32_t group);

// How many processes of the group are alive (zombies waiting for their parent do not count).
[[nodiscard]] std::expected<std::uint32_t, SystemError> count_process_group(std::int32_t group);
// The live processes of a tree: the root and its descendants (through their parent links) together with every
// member of the group. Zombies do not count.
[[nodiscard]] std::expected<std::uint32_t, SystemError> count_process_tree(std::int32_t root, std::int32_t group);
// SIGKILL to every live descendant of the root (not the root itself).
[[nodiscard]] std::expected<void, SystemError> kill_descendants(std::int32_t root);

} // namespace platform_process
