// kelvo-invoke, the real command dispatcher, in front of the fake Gateway under Node.js: the test calls commands
// one at a time (each call waits for its own answer), reads the frames the fake received from its record file and
// the interface events the backend emitted. For integration tests of the conversation commands.
#pragma once

#include "gateway/runtime/kelvo_invoke_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace gateway_commands_test {

using namespace gateway_test;

enum class GatewayMode { Running, Disabled };

class GatewayInvoke {
public:
    // `run` is the fake's script (one run: "commands", "defaultCommand", ...); with GatewayMode::Disabled no
    // Gateway is started and `run` is ignored.
    // `extra_env` is added to kelvo-invoke's environment (test_support::scaled_wait_env() for the time-out tests).
    explicit GatewayInvoke(Json const& run, GatewayMode mode = GatewayMode::Running,
                           std::map<std::string, std::string> const& extra_env = {})
        : m_script(written(m_home / "script.json", run)),
          m_process(m_home, environment(mode, extra_env))
    {
        auto const awaited = mode == GatewayMode::Disabled ? "gateway:disabled" : "gateway:ready";
        EXPECT_TRUE(m_process.read_event(awaited)) << awaited;
    }

    // The answer line of one call: {"id": N, "ok": VALUE} or {"error": VALUE, "id": N}.
    Json call(std::string const& command, Json args = Json::object())
    {
        auto answer = answer_of(send(command, std::move(args)));
        EXPECT_TRUE(answer.contains("id")) << command << " got no answer";
        return answer;
    }

    // Sends one call without waiting for its answer; the call's id for answer_of.
    std::uint64_t send(std::string const& command, Json args = Json::object())
    {
        m_process.send(Json{{"cmd", command}, {"args", std::move(args)}});
        return ++m_requests;
    }

    // The answer line of a call sent earlier (calls answer in the order they finish); empty when none came.
    Json answer_of(std::uint64_t id)
    {
        auto const is_answer = [id](Json const& line) { return line.value("id", std::uint64_t{0}) == id; };
        for (auto const& line : m_process.lines()) {
            if (is_answer(line))
                return line;
        }
        return m_process.read_until(is_answer, 60s).value_or(Json::object());
    }

    // The calls all sent before any answer is read (so they run at once); their answer lines in call order.
    std::vector<Json> call_together(std::vector<std::pair<std::string, Json>> const& calls)
    {
        auto const first = m_requests + 1;
        for (auto const& [command, args] : calls) {
            ++m_requests;
            m_process.send(Json{{"cmd", command}, {"args", args}});
        }
        std::vector<Json> answers;
        for (auto id = first; id <= m_requests; ++id) {
            auto is_answer = [id](Json const& line) { return line.value("id", std::uint64_t{0}) == id; };
            auto const& seen = m_process.lines();
            auto found = std::find_if(seen.begin(), seen.end(), is_answer);
            auto answer = found != seen.end() ? std::optional<Json>(*found) : m_process.read_until(is_answer, 60s);
            EXPECT_TRUE(answer) << calls[id - first].first << " got no answer";
            answers.push_back(answer.value_or(Json::object()));
        }
        return answers;
    }

    // The command frames the fake read, in order; only those with the payload name when one is given.
    std::vector<Json> sent_frames(std::string_view name = {}) const
    {
        std::vector<Json> frames;
        for (auto const& record : records_of_kind(record_path(), "stdin")) {
            Json frame = Json::parse(record["line"].get<std::string>(), nullptr, false);
            if (frame.is_discarded() || !frame.contains("payload"))
                continue;
            auto const frame_name = frame["payload"].value("name", "");
            if (frame.value("commandId", "").starts_with("cmd_gateway_runtime_"))
                continue; // the handshake
            if (name.empty() || frame_name == name)
                frames.push_back(std::move(frame));
        }
        return frames;
    }

    // The last frame of that name, once the fake has read it (a queued-only command answers before that).
    std::optional<Json> last_sent(std::string_view name, std::size_t count)
    {
        std::optional<Json> last;
        wait_until([&] {
            auto frames = sent_frames(name);
            if (frames.size() < count)
                return false;
            last = frames.back();
            return true;
        });
        return last;
    }

    // The first event of that name whose frame has this command identifier, waiting for it.
    std::optional<Json> event_about(std::string const& name, std::string const& command_id)
    {
        auto about = [&](Json const& line) {
            return line.value("event", "") == name && line["payload"].contains("frame") &&
                   line["payload"]["frame"].value("commandId", "") == command_id;
        };
        for (auto const& line : m_process.lines()) {
            if (about(line))
                return line;
        }
        return m_process.read_until(about, 10s);
    }

    // Whether any event so far carries a frame with this command identifier (reads what is already there).
    bool any_event_about(std::string const& command_id)
    {
        (void)m_process.read_until([](Json const&) { return false; }, 300ms);
        for (auto const& line : m_process.lines()) {
            if (line.contains("event") && line["payload"].contains("frame") &&
                line["payload"]["frame"].value("commandId", "") == command_id)
                return true;
        }
        return false;
    }

    // The HOME of kelvo-invoke (its cache folder is "cache" inside), and every output line read so far (answers
    // and events).
    fs::path const& home() const { return m_home.path(); }
    std::vector<Json> const& lines() const { return m_process.lines(); }
    // The same lines as printed, for looks at key order.
    std::vector<std::string> const& texts() const { return m_process.texts(); }

    // Ends kelvo-invoke (its input closes), reading what is left of its output; its log records are then written.
    void finish() { EXPECT_TRUE(m_process.finish(15s)); }
    // Quits kelvo-invoke as a desktop's Quit does (SIGTERM, which ends pending work at once), then reads what is
    // left of its output.
    void quit()
    {
        ASSERT_EQ(::kill(m_process.pid(), SIGTERM), 0);
        EXPECT_TRUE(m_process.finish(15s));
    }

    // The threads kelvo-invoke runs now (the "Threads:" line of /proc/PID/status); 0 when it cannot be read.
    std::size_t thread_count() const
    {
        std::ifstream status("/proc/" + std::to_string(m_process.pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Threads:"))
                return std::stoul(line.substr(8));
        }
        return 0;
    }

    // The control frames the fake read, in order; only those with that name when one is given.
    std::vector<Json> control_frames(std::string_view name = {}) const
    {
        std::vector<Json> frames;
        for (auto const& record : records_of_kind(record_path(), "stdin")) {
            Json frame = Json::parse(record["line"].get<std::string>(), nullptr, false);
            if (frame.is_discarded() || frame.value("type", "") != "control")
                continue;
            if (name.empty() || frame.value("name", "") == name)
                frames.push_back(std::move(frame));
        }
        return frames;
    }

    // The control frames of that name once there are at least `count` of them, or those there are at the deadline.
    // NB: A control frame asks no answer, so the command that sent it may answer before the fake has read it.
    std::vector<Json> control_frames_at_least(std::string_view name, std::size_t count,
                                              std::chrono::milliseconds within = std::chrono::seconds(5)) const
    {
        auto const deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            auto frames = control_frames(name);
            if (frames.size() >= count || std::chrono::steady_clock::now() >= deadline)
                return frames;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> environment(GatewayMode mode,
                                                                 std::map<std::string, std::string> const& extra) const
    {
        std::vector<std::pair<std::string, std::string>> env{
            {"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
            {"FAKE_GATEWAY_SCRIPT", m_script.string()},
            {"FAKE_GATEWAY_RECORD", record_path().string()},
            {"KELVO_NODE_BINARY", node_path()},
            {"KELVO_DISABLE_GATEWAY_RUNTIME", mode == GatewayMode::Disabled ? "1" : "0"},
            {"XDG_CACHE_HOME", (m_home / "cache").string()}};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    fs::path record_path() const { return m_home / "record.jsonl"; }

    static fs::path written(fs::path const& path, Json const& content)
    {
        write_file(path, content.dump());
        return path;
    }

    TempDir m_home;
    fs::path m_script;
    KelvoInvokeProcess m_process;
    std::uint64_t m_requests = 0;
};

// The counter value at the end of a command identifier.
inline std::uint64_t sequence_of(Json const& frame)
{
    auto const id = frame["commandId"].get<std::string>();
    return std::stoull(id.substr(id.rfind('_') + 1));
}

} // namespace gateway_commands_test
