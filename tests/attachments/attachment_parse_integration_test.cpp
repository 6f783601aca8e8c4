// parse_attachment_for_context through kelvo-invoke and a real (fake) Gateway under Node.js: the frame the Gateway
// reads, a "ready" reply passed through unchanged, every other reply mapped to its text, and the time-out.
#include "gateway/runtime/kelvo_invoke_process.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using namespace gateway_test;

std::vector<Json> parse_frames(fs::path const& record)
{
    std::vector<Json> frames;
    for (auto const& entry : records_of_kind(record, "stdin")) {
        Json frame = Json::parse(entry["line"].get<std::string>());
        if (frame["payload"]["name"] == "attachment.parse")
            frames.push_back(std::move(frame));
    }
    return frames;
}

TEST(AttachmentParseWithGateway, FramesRepliesAndTheTimeOut)
{
    TempDir home;
    Json const ready = Json::parse(R"({"status": "ready", "text": "parsed", "pages": 3, "meta": {"z": 1, "a": null}})");
    // The Gateway's answers, one per request in the order the requests are made.
    Json calls = Json::array({
        {{{"reply", {{"ok", true}, {"data", ready}}}}},
        {{{"replyError", {{"message", "parser crashed"}, {"code", "parser.crash"}}}}},
        {{{"replyError", {{"code", 5}}}}},
        {{{"reply", {{"ok", false}, {"error", {{"message", "too big"}}}}}}},
        {{{"reply", {{"ok", true}}}}},
        {{{"reply", {{"ok", true}, {"data", {{"status", "READY"}}}}}}},
        {{{"reply", {{"ok", true}, {"data", {{"status", "error"}, {"parseError", ""}, {"error", "unused"}}}}}}},
        {{{"silent", true}}},
    });
    write_file(home / "script.json", Json{{"commands", {{"attachment.parse", {{"each", calls}}}}}}.dump());
    KelvoInvokeProcess invoke(home, {{"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
                                {"FAKE_GATEWAY_SCRIPT", (home / "script.json").string()},
                                {"FAKE_GATEWAY_RECORD", (home / "record.jsonl").string()},
                                {"KELVO_NODE_BINARY", node_path()},
                                {"KELVO_DISABLE_GATEWAY_RUNTIME", "0"},
                                {"ATTACHMENT_PARSER_TIMEOUT_MS", " +1500 "}});
    ASSERT_TRUE(invoke.read_event("gateway:ready"));

    Json const full = {{"name", "report.pdf"},
                       {"path", "/ignored/elsewhere.pdf"},
                       {"localFile", {{"path", "/home/u/docs/report.pdf"}}},
                       {"authApiBase", " https://id.example.test "},
                       {"authToken", "tok-1"},
                       {"userId", "u-7"},
                       {"companyId", "  "}};
    auto first = invoke.call("parse_attachment_for_context", {{"attachment", full}, {"sessionId", "session-9"}});
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["ok"], ready) << *first;

    struct Row {
        char const* name;
        char const* error;
    };
    Json const bare = {{"name", "notes.txt"}, {"path", "notes.txt"}};
    for (auto const& row : {
             Row{"error frame with a message", "parser crashed"},
             Row{"error frame without a message", "Gateway attachment.parse failed"},
             Row{"result that is not ok", "too big"},
             Row{"ok result without data", "Gateway attachment.parse returned an empty result"},
             Row{"status in upper case", "Gateway attachment.parse failed"},
             Row{"empty parse error", ""},
         }) {
        SCOPED_TRACE(row.name);
        auto answer = invoke.call("parse_attachment_for_context", {{"attachment", bare}});
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["error"], row.error) << *answer;
    }

    auto const began = std::chrono::steady_clock::now();
    auto silent = invoke.call("parse_attachment_for_context", {{"attachment", bare}, {"sessionId", "  "}});
    ASSERT_TRUE(silent);
    EXPECT_EQ((*silent)["error"], "timed out waiting for Gateway attachment.parse") << *silent;
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);

    auto const frames = parse_frames(home / "record.jsonl");
    ASSERT_EQ(frames.size(), 8u);
    std::regex const id_form("cmd_desktop_attachment_parse_[0-9]+_[0-9]+");
    std::set<std::string> ids;
    for (auto const& frame : frames) {
        auto const id = frame["commandId"].get<std::string>();
        EXPECT_TRUE(std::regex_match(id, id_form)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), frames.size()) << "every request has its own identifier";
    std::string golden = R"({
        "type": "command",
        "protocolVersion": "1",
        "id": "frame_$id",
        "commandId": "$id",
        "payload": {
            "id": "$id",
            "protocolVersion": "1",
            "name": "attachment.parse",
            "params": {
                "attachment": {"kind": "file", "source": "composer", "name": "report.pdf",
                               "localFile": {"path": "/home/u/docs/report.pdf"}},
                "sessionId": "session-9",
                "context": {
                    "workDir": "/home/u/docs",
                    "attachmentProvider": {"authApiBase": "https://id.example.test", "authToken": "tok-1",
                                           "userId": "u-7"}
                }
            }
        }
    })";
    auto const first_id = frames[0]["commandId"].get<std::string>();
    for (auto at = golden.find("$id"); at != std::string::npos; at = golden.find("$id"))
        golden.replace(at, 3, first_id);
    EXPECT_EQ(frames[0], Json::parse(golden)) << frames[0];
    EXPECT_EQ(frames[7]["payload"]["params"],
              Json::parse(R"({"attachment": {"kind": "file", "source": "composer", "name": "notes.txt",
                                             "localFile": {"path": "notes.txt"}}})"))
        << "no session, no work folder and no provider: no context";
}

} // namespace
