// new_chat through the real dispatcher (kelvo-invoke) against the demo Gateway under Node.js: the exact
// "session.create" frame on the Gateway's stdin, the Gateway's data as the answer, the builder's refusals as
// failure objects that send nothing but spend an identifier, and the bridge's own refusal that spends none.
#include "gateway/runtime/gateway_test_support.h"
#include "gateway/runtime/kelvo_invoke_process.h"

#include <gtest/gtest.h>

#include <regex>

using namespace gateway_test;

namespace {

struct NewChatCase {
    char const* name;
    char const* args;
    char const* params;   // the "session.create" parameters sent, or "" when nothing may be sent
    char const* answer;   // the command's answer: {"ok": ...} or {"error": ...}
    int identifiers_used; // counter values drawn
};

NewChatCase const CASES[] = {
    {"trimmed, defaults for blank and null, blank optionals left out",
     R"({"mode": " code ", "sessionId": " s1 ", "visibility": "  ", "source": null, "scope": "", "workDir": " "})",
     R"({"mode": "code", "sessionId": "s1", "visibility": "visible", "source": "desktop"})",
     R"({"ok": {"sessionId": "s1", "title": "Demo chat", "messageCount": 0}})", 1},
    {"every parameter given",
     R"({"mode": "cua", "sessionId": "s2", "visibility": " hidden ", "source": " Import Tool ", "scope": "project",
         "workDir": " /home/ada/work ", "ignored": 1})",
     R"({"mode": "cua", "sessionId": "s2", "visibility": "hidden", "source": "Import Tool", "scope": "project",
         "workDir": "/home/ada/work"})",
     R"({"ok": {"sessionId": "s2", "title": "Demo chat", "messageCount": 0}})", 1},
    {"no session identifier", R"({"mode": "chat"})", "",
     R"({"error": {"code": "runtime-gateway.session_create.invalid",
                   "message": "session.create sessionId must be a non-empty string", "retryable": false}})", 1},
    {"a mode in capitals", R"({"mode": "Chat", "sessionId": "s3"})", "",
     R"({"error": {"code": "runtime-gateway.session_create.invalid",
                   "message": "session.create mode is unsupported: Chat", "retryable": false}})", 1},
    {"a blank mode before a bad scope", R"({"mode": " ", "sessionId": "s3", "scope": "global"})", "",
     R"({"error": {"code": "runtime-gateway.session_create.invalid",
                   "message": "session.create mode must be a non-empty string", "retryable": false}})", 1},
    {"no mode at all: the bridge refuses before the body", R"({"sessionId": "s3"})", "",
     R"({"error": "invalid args `mode` for command `new_chat`: command new_chat missing required key mode"})", 0},
};

// The counter value at the end of a "session.create" command identifier.
std::uint64_t counter_of(std::string const& command_id)
{
    std::smatch match;
    EXPECT_TRUE(std::regex_match(command_id, match, std::regex(R"(cmd_desktop_session_create_\d+_(\d+))")))
        << command_id;
    return match.empty() ? 0 : std::stoull(match[1].str());
}

// The "session.create" frames the Gateway read, in order.
std::vector<Json> session_create_frames(fs::path const& record)
{
    std::vector<Json> frames;
    for (auto const& entry : records_of_kind(record, "stdin")) {
        Json frame = Json::parse(entry["line"].get<std::string>(), nullptr, false);
        if (frame.is_object() && frame["payload"].value("name", "") == "session.create")
            frames.push_back(std::move(frame));
    }
    return frames;
}

Json golden_frame(std::string const& command_id, Json params)
{
    return Json{{"protocolVersion", "1"},
                {"id", "frame_" + command_id},
                {"type", "command"},
                {"commandId", command_id},
                {"payload",
                 {{"protocolVersion", "1"}, {"id", command_id}, {"name", "session.create"}, {"params", params}}}};
}

} // namespace

TEST(NewChat, SendsTheExactFrameAnswersTheDataAndRefusesBadArguments)
{
    TempDir home;
    fs::path const record = home / "record.jsonl";
    KelvoInvokeProcess invoke(home, demo_gateway_env(record));
    ASSERT_TRUE(invoke.read_event("gateway:ready"));

    // A first frame marks where the counter stands.
    std::size_t next_line = 1;
    auto call = [&](Json const& args) {
        invoke.send(Json{{"cmd", "new_chat"}, {"args", args}});
        auto const id = next_line++;
        auto answer = invoke.read_until([&](Json const& line) { return line.value("id", 0u) == id; });
        EXPECT_TRUE(answer) << "no answer to line " << id;
        if (answer)
            answer->erase("id");
        return answer.value_or(Json());
    };
    ASSERT_EQ(call(Json{{"mode", "chat"}, {"sessionId", "start"}})["ok"]["sessionId"], "start");
    ASSERT_EQ(session_create_frames(record).size(), 1u);
    std::uint64_t counter = counter_of(session_create_frames(record).back()["commandId"].get<std::string>());

    for (auto const& row : CASES) {
        SCOPED_TRACE(row.name);
        std::size_t const frames_before = session_create_frames(record).size();
        EXPECT_EQ(call(Json::parse(row.args)), Json::parse(row.answer));
        counter += row.identifiers_used;
        if (*row.params == '\0') {
            EXPECT_EQ(session_create_frames(record).size(), frames_before) << "a refused call sends nothing";
            continue;
        }
        auto const frames = session_create_frames(record);
        ASSERT_EQ(frames.size(), frames_before + 1);
        std::string const command_id = frames.back()["commandId"].get<std::string>();
        EXPECT_EQ(frames.back(), golden_frame(command_id, Json::parse(row.params)));
        EXPECT_EQ(counter_of(command_id), counter) << "the refusals since the last frame spent their identifiers";
    }

    // The next frame shows what the refusals at the end of the table spent.
    ASSERT_EQ(call(Json{{"mode", "chat"}, {"sessionId", "end"}})["ok"]["sessionId"], "end");
    EXPECT_EQ(counter_of(session_create_frames(record).back()["commandId"].get<std::string>()), counter + 1);
    ASSERT_TRUE(invoke.finish(15s));
}
