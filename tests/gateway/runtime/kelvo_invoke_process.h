// kelvo-invoke as a child with piped input and output, read line by line: requests go in as JSON lines, answers
// and interface events come out as JSON lines, each kept for later looks. For integration tests that drive the
// real command dispatcher in front of a (fake) Gateway.
// NB: A thread of its own drains the output as it comes and the test parses it later, so kelvo-invoke never waits
// on the test's (unoptimised) JSON parsing: a slow reader would stall its writes, and with them the waits it times.
#pragma once

#include "gateway/runtime/gateway_test_support.h"
#include "gateway/runtime/line_reader.h"
#include "gateway/runtime/stdin_writer.h"
#include "support/program_runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace gateway_test {

class KelvoInvokeProcess {
public:
    // `env` is set over the test's environment; HOME is the given folder. A non-empty `launcher` (program and
    // arguments) runs kelvo-invoke as its last argument, e.g. inside a D-Bus session or with its standard error
    // kept in a file. `args` go to kelvo-invoke ("--gtk").
    KelvoInvokeProcess(TempDir const& home, std::vector<std::pair<std::string, std::string>> env,
                       std::vector<std::string> launcher = {}, std::vector<std::string> args = {})
    {
        env.emplace_back("HOME", home.path().string());
        launcher.push_back(test_support::build_path("tools/kelvo-invoke"));
        launcher.insert(launcher.end(), args.begin(), args.end());
        auto const program = launcher.front();
        launcher.erase(launcher.begin());
        auto child = platform_process::spawn_process(platform_process::SpawnRequest{
            .program = program,
            .args = std::move(launcher),
            .env = std::move(env),
            .stdin_stream = platform_process::ChildStream::Pipe,
            .stdout_stream = platform_process::ChildStream::Pipe,
            .stderr_stream = platform_process::ChildStream::Null,
        });
        EXPECT_TRUE(child) << child.error().message();
        m_child.emplace(std::move(*child));
        m_input = m_child->take_stdin();
        m_output.emplace(std::move(*m_child->take_stdout()));
        EXPECT_EQ(::pipe2(m_stop, O_CLOEXEC), 0);
        m_drain = std::thread([this] { drain(); });
    }
    ~KelvoInvokeProcess()
    {
        if (m_input)
            (void)finish(15s);
        (void)!::write(m_stop[1], "x", 1);
        m_drain.join();
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    KelvoInvokeProcess(KelvoInvokeProcess const&) = delete;
    KelvoInvokeProcess& operator=(KelvoInvokeProcess const&) = delete;

    void send(Json const& request)
    {
        ASSERT_TRUE(gateway_runtime::write_all(*m_input, request.dump() + "\n", 5s));
    }

    // Several request lines in one write, as a burst; they count as calls for the ids of later calls.
    void send_lines(std::vector<std::string> const& lines)
    {
        std::string text;
        for (auto const& line : lines)
            text += line + "\n";
        m_calls += lines.size();
        ASSERT_TRUE(gateway_runtime::write_all(*m_input, text, 5s));
    }

    // The next output line that passes `accept`; the others are kept for later looks. None at the end of the
    // output or after `limit`.
    std::optional<Json> read_until(std::function<bool(Json const&)> const& accept,
                                   std::chrono::milliseconds limit = 30s)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::string text;
            {
                std::unique_lock lock(m_drained_mutex);
                if (!m_drained_changed.wait_until(lock, deadline, [&] { return !m_drained.empty() || m_ended; }))
                    return std::nullopt;
                if (m_drained.empty())
                    return std::nullopt; // the output ended
                text = std::move(m_drained.front());
                m_drained.pop_front();
            }
            Json line = Json::parse(text);
            m_lines.push_back(line);
            m_texts.push_back(std::move(text));
            if (accept(line))
                return line;
        }
    }

    // Sends one call and waits for its answer line ({"id": N, "ok": …} or {"error": …, "id": N}); the ids count
    // the calls made through here.
    std::optional<Json> call(std::string const& command, Json args, std::chrono::milliseconds limit = 30s)
    {
        auto const id = ++m_calls;
        send(Json{{"cmd", command}, {"args", std::move(args)}});
        return read_until([id](Json const& line) { return line.value("id", std::uint64_t{0}) == id; }, limit);
    }

    std::optional<Json> read_event(std::string const& name)
    {
        return read_until([&](Json const& line) { return line.value("event", "") == name; });
    }

    // Closes the input and waits for the exit, reading what is left of the output.
    std::optional<platform_process::ExitStatus> finish(std::chrono::milliseconds limit)
    {
        m_input.reset();
        auto status = m_child->wait_for(limit);
        if (!status || !*status)
            return std::nullopt;
        while (read_until([](Json const&) { return false; })) {
        }
        return **status;
    }

    std::vector<Json> const& lines() const { return m_lines; }
    // The same lines as printed, for looks at key order.
    std::vector<std::string> const& texts() const { return m_texts; }
    [[nodiscard]] std::int32_t pid() const { return m_child ? m_child->pid() : 0; }

private:
    // The drain thread: every output line into m_drained, until the output ends or the stop pipe is written.
    void drain()
    {
        for (;;) {
            auto read = m_output->read_line(std::nullopt, m_stop[0]);
            if (read.status == gateway_runtime::LineStatus::TimedOut)
                continue;
            std::lock_guard lock(m_drained_mutex);
            if (read.status != gateway_runtime::LineStatus::Line) {
                m_ended = true;
                m_drained_changed.notify_all();
                return;
            }
            m_drained.push_back(std::move(read.text));
            m_drained_changed.notify_all();
        }
    }

    std::optional<platform_process::ChildProcess> m_child;
    std::optional<platform_process::PipeEnd> m_input;
    std::optional<gateway_runtime::GatewayLineReader> m_output;
    int m_stop[2] = {-1, -1};
    std::mutex m_drained_mutex;
    std::condition_variable m_drained_changed;
    std::deque<std::string> m_drained; // read but not yet parsed
    bool m_ended = false;
    std::thread m_drain;
    std::vector<Json> m_lines;
    std::vector<std::string> m_texts;
    std::uint64_t m_calls = 0;
};

// The environment of kelvo-invoke with the fake Gateway in demo mode (no script), recording into `record`.
inline std::vector<std::pair<std::string, std::string>> demo_gateway_env(fs::path const& record)
{
    return {{"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
            {"FAKE_GATEWAY_RECORD", record.string()},
            {"KELVO_NODE_BINARY", node_path()},
            {"KELVO_DISABLE_GATEWAY_RUNTIME", "0"}};
}

// The same with the script `peer`/"script.json" and the record `peer`/"record.jsonl", and `extra` after them.
inline std::vector<std::pair<std::string, std::string>> scripted_gateway_env(
    fs::path const& peer, std::vector<std::pair<std::string, std::string>> const& extra = {})
{
    std::vector<std::pair<std::string, std::string>> env{{"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
        {"FAKE_GATEWAY_SCRIPT", (peer / "script.json").string()}, {"FAKE_GATEWAY_RECORD", (peer / "record.jsonl").string()},
        {"KELVO_NODE_BINARY", node_path()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "0"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

} // namespace gateway_test
