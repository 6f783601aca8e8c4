// kelvo-invoke as a bench drives it: the real program with piped input and output, requests written as lines and
// answers read back as lines, so a row times a whole command the way the page waits for it (the request's text
// in, the answer's text out). The answer lines are only looked at for their id and outcome, never parsed, so the
// bench's own work stays out of the time.
#pragma once

#include "gateway/runtime/line_reader.h"
#include "gateway/runtime/stdin_writer.h"
#include "platform/spawn.h"

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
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
    auto const at = line.rfind("\"id\":");
    if (at == std::string_view::npos)
        return 0;
    std::uint64_t id = 0;
    for (auto i = at + 5; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        id = id * 10 + static_cast<std::uint64_t>(line[i] - '0');
    return id;
}

// Node.js as the product would find it.
inline std::string node_binary()
{
    char const* path = std::getenv("PATH");
    return platform_process::find_in_path("node", path ? path : "/usr/bin:/bin").value_or("/usr/bin/node");
}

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
        auto read = m_output.read_line(limit);
        if (read.status != gateway_runtime::LineStatus::Line)
            return std::nullopt;
        m_line = std::move(read.text);
        return m_line;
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
    gateway_runtime::GatewayLineReader m_output;
    std::string m_outgoing;
    std::string m_line;
    std::uint64_t m_sent = 0;
};

} // namespace bench_invoke
