// kelvo-invoke, the real command dispatcher, in front of the fake Gateway under Node.js: the test calls commands
// one at a time (each call waits for its own answer), reads the frames the fake received from its record file and
// the interface events the backend emitted. For integration tests of the conversation commands.
#pragma once

#include "gateway/runtime/kelvo_invoke_process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gateway_commands_test {

using namespace gateway_test;

enum class GatewayMode { Running, Disabled };

class GatewayInvoke {
public:
    // `run` is the fake's script (one run: "commands", "defaultCommand", ...); with GatewayMode::Disabled no
    // Gateway is started and `run` is ignored.
    explicit GatewayInvoke(Json const& run, GatewayMode mode = GatewayMode::Running)
        : m_script(written(m_home / "script.json", run)),
          m_process(m_home, {{"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
                             {"FAKE_GATEWAY_SCRIPT", m_script.string()},
                             {"FAKE_GATEWAY_RECORD", record_path().string()},
                             {"KELVO_NODE_BINARY", node_path()},
                             {"KELVO_DISABLE_GATEWAY_RUNTIME", mode == GatewayMode::Disabled ? "1" : "0"},
                             {"XDG_CACHE_HOME", (m_home / "cache").string()}})
    {
        auto const awaited = mode == GatewayMode::Disabled ? "gateway:disabled" : "gateway:ready";
        EXPECT_TRUE(m_process.read_event(awaited)) << awaited;
    }

    // The answer line of one call: {"id": N, "ok": VALUE} or {"error": VALUE, "id": N}.
    Json call(std::string const& command, Json args = Json::object())
    {
        auto const id = ++m_requests;
        m_process.send(Json{{"cmd", command}, {"args", std::move(args)}});
        auto answer = m_process.read_until([&](Json const& line) { return line.value("id", std::uint64_t{0}) == id; }, 60s);
        EXPECT_TRUE(answer) << command << " got no answer";
        return answer.value_or(Json::object());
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
            if (frame_name.starts_with("runtime.") || frame_name == "capability.list")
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

    // The program's HOME; its cache folder is "cache" inside.
    TempDir const& home() const { return m_home; }

private:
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
