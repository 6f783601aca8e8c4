// The runtime-dependency and Python runtime commands through the real kelvo-invoke against the fake Gateway: the
// frames they send, the reply value each status request answers (the Gateway's refusals included) and that it
// still reaches the interface as an event, the Python lane summary, and that each status request is answered
// only by the reply to its own frame: overlapping requests, a clean-up's result and events, and a reply that came
// after its request gave up (one real 5 s run of both time-outs).
#include "gateway/commands/gateway_invoke.h"

#include <gtest/gtest.h>

#include <set>

using namespace gateway_commands_test;

namespace {

bool has_prefix(Json const& frame, std::string const& prefix)
{
    return frame["commandId"].get<std::string>().starts_with("cmd_" + prefix + "_");
}

// The status frames and gc frames are plain: empty params, no trace identifier.
void expect_plain_frame(Json const& frame, std::string const& prefix)
{
    EXPECT_TRUE(has_prefix(frame, prefix)) << frame["commandId"];
    EXPECT_EQ(frame["payload"]["params"], Json::object());
    EXPECT_FALSE(frame.contains("traceId") || frame["payload"].contains("traceId")) << frame;
}

} // namespace

TEST(RuntimeDepsCommands, StatusAnswersTheReplyValueAndTheResultStillReachesTheInterface)
{
    struct Row {
        char const* name;
        char const* command;
        char const* answer;
    };
    // The nth status frame gets the nth list of actions.
    GatewayInvoke gateway(Json::parse(R"({"commands": {"runtime.deps.status": {"each": [
        [{"reply": {"ok": true, "data": {"lanes": {"node": {"ready": true}}, "updatedAt": 1}}}],
        [{"reply": {"ok": true}}],
        [{"replyNoPayload": true}],
        [{"reply": {"ok": false, "data": {"partial": true}, "error": {"message": "ignored"}}}],
        [{"replyError": {"code": "c", "message": "m"}}],
        [{"frame": {"type": "error", "commandId": "$commandId"}}],
        [{"frame": {"type": "event", "commandId": "$commandId", "payload": {"name": "runtime.deps.progress", "data": {}}}},
         {"frame": {"type": "event", "commandId": "$commandId", "payload": {"name": "runtime.deps.status"}}},
         {"frame": {"type": "event", "commandId": "$commandId", "payload": {"name": "runtime.deps.result", "data": {"via": "event"}}}}],
        [{"reply": {"ok": true, "data": {"lanes": {"python": {"ready": true, "loading": false, "activity": "a",
            "cacheSizeBytes": 512, "error": "x"}}, "updatedAt": 777}}}]
    ]}}})"));
    Row const rows[] = {
        {"the data", "runtime_deps_status", R"({"ok": {"lanes": {"node": {"ready": true}}, "updatedAt": 1}})"},
        {"an ok result without data", "runtime_deps_status", R"({"ok": {"ok": false}})"},
        {"a result without payload", "runtime_deps_status", R"({"ok": {"ok": false}})"},
        {"a result that is not ok keeps its data", "runtime_deps_status", R"({"ok": {"partial": true}})"},
        {"an error frame", "runtime_deps_status", R"({"ok": {"ok": false, "error": {"code": "c", "message": "m"}}})"},
        {"an error frame without error", "runtime_deps_status",
         R"({"ok": {"ok": false, "error": {"code": "gateway.runtime_deps.failed",
             "message": "Gateway runtime deps command failed"}}})"},
        {"the first status event with data", "runtime_deps_status", R"({"ok": {"via": "event"}})"},
        {"the Python lane", "python_runtime_status",
         R"({"ok": {"activity": "a", "bundled": true, "error": "x", "loading": false, "ready": true,
             "sizeBytes": 512, "updatedAt": 777}})"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Json answer = gateway.call(row.command);
        answer.erase("id");
        EXPECT_EQ(answer, Json::parse(row.answer));
    }
    auto const frames = gateway.sent_frames("runtime.deps.status");
    ASSERT_EQ(frames.size(), std::size(rows));
    for (auto const& frame : frames)
        expect_plain_frame(frame, "desktop_runtime_deps_status");

    auto const forwarded = gateway.event_about("gateway:frame", frames[0]["commandId"].get<std::string>());
    ASSERT_TRUE(forwarded) << "a result that answered a status request still reaches the interface";
    EXPECT_EQ((*forwarded)["payload"]["frame"]["payload"]["data"]["updatedAt"], 1);
}

TEST(RuntimeDepsCommands, OverlappingStatusRequestsEachGetTheirOwnReply)
{
    GatewayInvoke gateway(Json::parse(R"({"commands": {"runtime.deps.status": [{"sleep": 200},
        {"reply": {"ok": true, "data": {"for": "$commandId", "lanes": {"python": {"activity": "$commandId"}}}}}]}})"));
    std::uint64_t const ids[] = {gateway.send("runtime_deps_status"), gateway.send("python_runtime_status"),
                                 gateway.send("runtime_deps_status")};
    std::set<Json> answered;
    for (auto const id : ids) {
        auto const answer = gateway.answer_of(id);
        ASSERT_TRUE(answer.contains("ok")) << answer;
        answered.insert(answer["ok"].contains("for") ? answer["ok"]["for"] : answer["ok"]["activity"]);
    }
    std::set<Json> sent;
    for (auto const& frame : gateway.sent_frames("runtime.deps.status"))
        sent.insert(frame["commandId"]);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(answered, sent) << "each request answered by the reply to its own frame";
}

TEST(RuntimeDepsCommands, ACleanUpsResultAndEventsAnswerNoStatusRequest)
{
    // The clean-up's replies come while the status request waits; the status reply comes after them.
    GatewayInvoke gateway(Json::parse(R"({"commands": {
        "runtime.deps.gc": [{"sleep": 400}, {"reply": {"ok": true, "data": {"collected": 3}}},
            {"frame": {"type": "event", "commandId": "$commandId",
                       "payload": {"name": "runtime.deps.gc_result", "data": {"collected": 3}}}},
            {"frame": {"type": "event", "commandId": "$commandId",
                       "payload": {"name": "runtime.deps.status", "data": {"from": "gc"}}}}],
        "runtime.deps.status": [{"reply": {"ok": true, "data": {"for": "$commandId"}}}]}})"));
    EXPECT_EQ(gateway.call("runtime_deps_gc")["ok"], nullptr);
    auto const status = gateway.send("runtime_deps_status");
    auto const answer = gateway.answer_of(status);

    auto const gc = gateway.sent_frames("runtime.deps.gc");
    auto const asked = gateway.sent_frames("runtime.deps.status");
    ASSERT_EQ(gc.size(), 1u);
    ASSERT_EQ(asked.size(), 1u);
    expect_plain_frame(gc[0], "desktop_runtime_deps_gc");
    EXPECT_EQ(answer.value("ok", Json()), Json({{"for", asked[0]["commandId"]}}));
    auto const forwarded = gateway.event_about("gateway:frame", gc[0]["commandId"].get<std::string>());
    ASSERT_TRUE(forwarded) << "the clean-up's result goes to the interface";
    EXPECT_EQ((*forwarded)["payload"]["frame"]["payload"]["data"], Json({{"collected", 3}}));
}

TEST(RuntimeDepsCommands, StatusRequestsGiveUpAfterFiveSecondsAndALateReplyAnswersNobody)
{
    // The first status frame is answered late, the second never; the third at once.
    GatewayInvoke gateway(Json::parse(R"({"commands": {"runtime.deps.status": {"each": [
        [{"sleep": 5300}, {"reply": {"ok": true, "data": {"late": "$commandId"}}}],
        [{"silent": true}],
        [{"reply": {"ok": true, "data": {"for": "$commandId"}}}]]}}})"));
    auto const began = std::chrono::steady_clock::now();
    auto const plain = gateway.send("runtime_deps_status");
    auto const python = gateway.send("python_runtime_status");
    EXPECT_EQ(gateway.answer_of(plain).value("error", Json()), "timed out waiting for runtime deps status");
    EXPECT_EQ(gateway.answer_of(python).value("error", Json()), "timed out waiting for Gateway runtime deps status");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 5s);

    // Sent before the late reply comes: it must still get only its own.
    auto const next = gateway.call("runtime_deps_status");
    auto const frames = gateway.sent_frames("runtime.deps.status");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(next.value("ok", Json()), Json({{"for", frames[2]["commandId"]}}));
}
