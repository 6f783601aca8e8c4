// The configuration commands and the identity snapshot commit through the real kelvo-invoke, its command table
// and dispatcher, against the fake Gateway under Node.js: the answers, the frames the Gateway read on its standard
// input, the real 3 s and 5 s waits, and what the identity state lets through afterwards.
#include "gateway/runtime/kelvo_invoke_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace gateway_test;

namespace {

Json call(std::string const& command, Json args = Json::object())
{
    return Json{{"cmd", command}, {"args", std::move(args)}};
}

Json snapshot(std::uint64_t revision, std::string const& phase = "authenticated")
{
    return Json{{"cloudIdentityRevision", revision},
                {"cloudAuthPhase", phase},
                {"cloudExternalUserId", "u1"},
                {"cloudCompanyId", "c1"},
                {"theme", "dark"}};
}

Json commit(Json const& config) { return call("set_config_snapshot", {{"config", config}}); }

Json identity_failure(std::string const& code, std::string const& message, bool retryable)
{
    return Json{{"code", code}, {"message", message}, {"retryable", retryable}};
}

Json state_invalid(std::string const& message) { return identity_failure("runtime-gateway.identity.state_invalid", message, false); }

// One kelvo-invoke run with the fake Gateway (or none): requests are answered one at a time unless sent with
// `send`, and the command frames the Gateway read are at hand.
class Session {
public:
    // `script` is the fake Gateway's script; null keeps the Gateway disabled.
    explicit Session(Json const& script)
    {
        std::vector<std::pair<std::string, std::string>> env = {
            {"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
            {"FAKE_GATEWAY_RECORD", record_path().string()},
            {"KELVO_NODE_BINARY", node_path()},
            {"KELVO_DISABLE_GATEWAY_RUNTIME", script.is_null() ? "1" : "0"},
        };
        if (!script.is_null()) {
            write_file(m_home / "script.json", script.dump());
            env.emplace_back("FAKE_GATEWAY_SCRIPT", (m_home / "script.json").string());
        }
        m_invoke.emplace(m_home, std::move(env));
        m_ready = m_invoke->read_event(script.is_null() ? "gateway:disabled" : "gateway:ready").has_value();
    }
    ~Session() { (void)m_invoke->finish(std::chrono::milliseconds(15'000)); }
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    bool ready() const { return m_ready; }

    // Sends without waiting; the answer's id.
    std::uint64_t send(Json const& request)
    {
        m_invoke->send(request);
        return ++m_sent;
    }

    // The answer of `id` without its id: {"ok": ...} or {"error": ...}.
    Json answer(std::uint64_t id)
    {
        auto line = m_invoke->read_until([id](Json const& line) { return line.value("id", std::uint64_t{0}) == id; });
        EXPECT_TRUE(line) << "no answer to request " << id;
        if (!line)
            return Json();
        line->erase("id");
        return *line;
    }

    Json invoke(Json const& request) { return answer(send(request)); }

    // The command frames of one name that the Gateway read, in order.
    std::vector<Json> frames(std::string const& name) const
    {
        std::vector<Json> found;
        for (auto const& record : records_of_kind(record_path(), "stdin")) {
            Json frame = Json::parse(record["line"].get<std::string>());
            if (frame["payload"]["name"] == name)
                found.push_back(std::move(frame));
        }
        return found;
    }

    bool wait_for_frames(std::string const& name, std::size_t count) const
    {
        return wait_until([&] { return frames(name).size() >= count; });
    }

private:
    std::filesystem::path record_path() const { return m_home / "record.jsonl"; }

    TempDir m_home;
    std::optional<Invoke> m_invoke;
    std::uint64_t m_sent = 0;
    bool m_ready = false;
};

Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
Json error(Json value) { return Json{{"error", std::move(value)}}; }

bool starts_with(Json const& text, std::string const& prefix)
{
    return text.is_string() && text.get<std::string>().starts_with(prefix);
}

Json script_for(std::string const& name, Json each)
{
    return Json{{"commands", {{name, {{"each", std::move(each)}}}}}};
}

Json const ACCEPT = Json::array({{{"reply", {{"ok", true}}}}});

} // namespace

TEST(ConfigCommands, GetConfigAnswersTheGatewaysReplyOrItsErrorText)
{
    struct Row {
        char const* name;
        Json actions;
        Json expected;
    };
    Row const rows[] = {
        {"data", Json::parse(R"([{"reply": {"ok": true, "data": {"model": "m", "list": [1, 2]}}}])"),
         ok(Json::parse(R"({"model": "m", "list": [1, 2]})"))},
        {"ok without data", Json::parse(R"([{"reply": {"ok": true}}])"), ok(Json::object())},
        {"result not ok", Json::parse(R"([{"reply": {"ok": false, "error": {"code": "c", "message": "no config"}}}])"),
         error("no config")},
        {"error frame", Json::parse(R"([{"replyError": {"code": "c", "message": "broken"}}])"), error("broken")},
        {"error without a message", Json::parse(R"([{"replyError": {"code": "c"}}])"),
         error("Gateway config.get failed")},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Session session(Json{{"commands", {{"config.get", row.actions}}}});
        ASSERT_TRUE(session.ready());
        EXPECT_EQ(session.invoke(call("get_config")), row.expected);
        auto const frames = session.frames("config.get");
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(starts_with(frames[0]["commandId"], "cmd_desktop_config_get_")) << frames[0];
        EXPECT_EQ(frames[0]["payload"]["params"], Json::object());
        EXPECT_FALSE(frames[0].contains("traceId"));
    }
}
