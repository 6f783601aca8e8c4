// kelvo-invoke as a bench drives it: the real program with piped input and output, requests written as lines and
// answers read back as lines, so a row times a whole command the way the page waits for it (the request's text
// in, the answer's text out). The answer lines are only looked at for their id and outcome, never parsed or
// copied, so the bench's own work stays out of the time.
#pragma once

#include "gateway/runtime/stdin_writer.h"
#include "platform/spawn.h"
#include "platform/spawn_pipe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench_invoke {

// The program beside the bench: build/tools/kelvo-invoke for build/bench/bench_NAME.
inline std::filesystem::path kelvo_invoke_path()
{
    std::error_code error;
    auto const self = std::filesystem::read_symlink("/proc/self/exe", error);
    return self.parent_path().parent_path() / "tools" / "kelvo-invoke";
}

// The id of an answer line ({"id":N,...} or {...,"id":N}); 0 for an event line or anything else.
inline std::uint64_t answer_id(std::string_view line)
{
    if (line.starts_with("{\"event\""))
        return 0;
    // NB: An answer's id comes first; only an error's comes last. Looking from the end first would walk back
    // through the whole of a large answer.
    auto const at = line.starts_with("{\"id\":") ? 1 : line.rfind("\"id\":");
    if (at == std::string_view::npos)
        return 0;
    std::uint64_t id = 0;
    for (auto i = at + 5; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        id = id * 10 + static_cast<std::uint64_t>(line[i] - '0');
    return id;
}

// The program `name` as a shell would find it on PATH; `fallback` when it is nowhere there.
inline std::string program_on_path(std::string const& name, std::string fallback)
{
    char const* path = std::getenv("PATH");
    return platform_process::find_in_path(name, path ? path : "/usr/bin:/bin").value_or(std::move(fallback));
}

// Node.js as the product would find it.
inline std::string node_binary() { return program_on_path("node", "/usr/bin/node"); }

inline bool is_ok_answer(std::string_view line) { return line.starts_with("{\"id\":") && line.find(",\"ok\":") < 32; }

// A child the bench talks to through its standard input and output; its standard error goes to /dev/null.
struct PipedChild {
    platform_process::ChildProcess child;
    platform_process::PipeEnd input;
    platform_process::PipeEnd output;
};

// `env` is set over the bench's environment.
inline std::optional<PipedChild> spawn_piped(std::string program, std::vector<std::string> args,
                                             std::vector<std::pair<std::string, std::string>> env)
{
    auto child = platform_process::spawn_process(platform_process::SpawnRequest{
        .program = std::move(program),
        .args = std::move(args),
        .env = std::move(env),
        .stdin_stream = platform_process::ChildStream::Pipe,
        .stdout_stream = platform_process::ChildStream::Pipe,
        .stderr_stream = platform_process::ChildStream::Null,
    });
    if (!child)
        return std::nullopt;
    auto input = child->take_stdin();
    auto output = child->take_stdout();
    if (!input || !output)
        return std::nullopt;
    return PipedChild{.child = std::move(*child), .input = std::move(*input), .output = std::move(*output)};
}

// A figure of a process's /proc status in KiB (VmRSS, VmHWM), 0 when unreadable.
inline std::size_t status_kib(std::int32_t pid, std::string_view field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string entry; std::getline(status, entry);) {
        if (entry.starts_with(field) && entry.size() > field.size() && entry[field.size()] == ':')
            return std::strtoul(entry.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
}

// The size of the pipe the bench reads a program's output through: as large as the system lets a user make a pipe
// without privileges.
inline constexpr int PIPE_BYTES = 1 << 20;

// kelvo-invoke's output as lines. The pipe is read in large pieces straight into one buffer that keeps its room
// from answer to answer, and a line is handed out as a view into it, so a huge answer costs the bench the pipe's
// own copy and one scan for its line feed, not reads of a few pages, a growing buffer and a copy of the line.
class OutputLines {
public:
    explicit OutputLines(platform_process::PipeEnd output) : m_output(std::move(output))
    {
        // NB: kelvo-invoke still writes every byte of its answer, in fewer turns between the two processes. The
        // answer never meets a pipe in the desktop application, so its size is the bench's instrument, not the
        // product's cost.
        (void)::fcntl(m_output.fd(), F_SETPIPE_SZ, PIPE_BYTES);
    }

    // The next line without its line feed; none at the end of the output, on an error or after the limit. The
    // view holds until the next call.
    std::optional<std::string_view> next(std::chrono::milliseconds limit)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto const feed = static_cast<char const*>(std::memchr(m_data.get() + m_scanned, '\n', m_end - m_scanned))) {
                std::size_t const at = static_cast<std::size_t>(feed - m_data.get());
                std::string_view const line(m_data.get() + m_start, at - m_start);
                m_start = m_scanned = at + 1;
                return line;
            }
            m_scanned = m_end;
            if (m_ended)
                return take_last();
            make_room();
            auto got = platform_process::read_some(m_output, std::span<char>(m_data.get() + m_end, m_capacity - m_end));
            if (!got) {
                m_ended = true;
                continue;
            }
            if (!got->would_block) {
                m_end += got->bytes;
                m_ended = got->bytes == 0;
                continue;
            }
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            platform_process::WaitItem const item{.fd = m_output.fd(), .write = false};
            if (left.count() <= 0 || !platform_process::wait_ready(std::span(&item, 1), left).value_or(std::vector<bool>{false})[0])
                return std::nullopt;
        }
    }

private:
    static constexpr std::size_t READ_BYTES = 1 << 20;

    // A last line without its line feed, once.
    std::optional<std::string_view> take_last()
    {
        if (m_start == m_end)
            return std::nullopt;
        std::string_view const line(m_data.get() + m_start, m_end - m_start);
        m_start = m_scanned = m_end;
        return line;
    }

    // At least READ_BYTES free behind the bytes not yet handed out, which move to the front first.
    void make_room()
    {
        if (m_start > 0) {
            std::memmove(m_data.get(), m_data.get() + m_start, m_end - m_start);
            m_end -= m_start;
            m_scanned -= m_start;
            m_start = 0;
        }
        if (m_capacity - m_end >= READ_BYTES)
            return;
        std::size_t const capacity = std::max(m_capacity * 2, m_end + READ_BYTES);
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        std::memcpy(grown.get(), m_data.get(), m_end);
        m_data = std::move(grown);
        m_capacity = capacity;
    }

    platform_process::PipeEnd m_output;
    std::unique_ptr<char[]> m_data = std::make_unique_for_overwrite<char[]>(READ_BYTES);
    std::size_t m_capacity = READ_BYTES;
    std::size_t m_start = 0;   // bytes handed out as lines
    std::size_t m_scanned = 0; // bytes known to hold no line feed past m_start
    std::size_t m_end = 0;     // bytes read
    bool m_ended = false;
};

class Session {
public:
    // HOME and the rest of `env` are set over the bench's environment; standard error goes to /dev/null.
    static std::optional<Session> start(std::vector<std::pair<std::string, std::string>> env)
    {
        auto piped = spawn_piped(kelvo_invoke_path().string(), {}, std::move(env));
        if (!piped)
            return std::nullopt;
        return Session(std::move(piped->child), std::move(piped->input), std::move(piped->output));
    }

    // kelvo-invoke's resident memory now and at its peak so far, in KiB.
    [[nodiscard]] std::size_t resident_kib() const { return status_kib(m_child.pid(), "VmRSS"); }
    [[nodiscard]] std::size_t peak_resident_kib() const { return status_kib(m_child.pid(), "VmHWM"); }

    // One request line (without its line feed); its id, counted from 1 as kelvo-invoke counts its input lines.
    std::optional<std::uint64_t> send(std::string_view request)
    {
        m_outgoing.assign(request);
        m_outgoing.push_back('\n');
        if (!m_input.is_open() || !gateway_runtime::write_all(m_input, m_outgoing, std::chrono::seconds(60)))
            return std::nullopt;
        return ++m_sent;
    }

    // The next output line (an answer or an event); none at the end of the output or after the limit. The view
    // holds until the next read.
    std::optional<std::string_view> next_line(std::chrono::milliseconds limit = std::chrono::seconds(120))
    {
        return m_output.next(limit);
    }

    // Lines up to the answer of `id` (events and other answers are passed over); the answer, none if it never came.
    std::optional<std::string_view> answer(std::uint64_t id)
    {
        for (;;) {
            auto line = next_line();
            if (!line)
                return std::nullopt;
            if (answer_id(*line) == id)
                return line;
        }
    }

    // Lines up to the event called `name`; whether it came.
    bool event(std::string_view name)
    {
        std::string const start = "{\"event\":\"" + std::string(name) + "\"";
        for (;;) {
            auto line = next_line();
            if (!line)
                return false;
            if (line->starts_with(start))
                return true;
        }
    }

    // Closes the input (kelvo-invoke then answers what is left and ends), reads the rest of the output and waits
    // for the exit; whether it exited with 0.
    bool finish()
    {
        m_input.close();
        while (next_line()) {
        }
        auto status = m_child.wait_for(std::chrono::seconds(60));
        return status && *status && (*status)->code == 0;
    }

private:
    Session(platform_process::ChildProcess child, platform_process::PipeEnd input, platform_process::PipeEnd output)
        : m_child(std::move(child)), m_input(std::move(input)), m_output(std::move(output))
    {
    }

    platform_process::ChildProcess m_child;
    platform_process::PipeEnd m_input;
    OutputLines m_output;
    std::string m_outgoing;
    std::uint64_t m_sent = 0;
};

} // namespace bench_invoke
