// The memory, rollup, distillation, personality and user-understanding commands through the real kelvo-invoke
// against the fake Gateway: each call answers null once its one frame is queued, and the frame (name, params,
// identifier prefix, no trace identifier) is what the Gateway reads; refused calls send nothing and spend no
// identifier; the Gateway's answer reaches the interface as an event; without a Gateway every call says so.
#include "gateway/commands/gateway_invoke.h"

#include <gtest/gtest.h>

#include <span>

using namespace gateway_commands_test;

namespace {

// One row is one call and what must come of it. The row's frame decides whether params and prefix
// are read at all: run_memory_rows looks at them only for rows that have a frame, so there they
// must both be set, and a refused row leaves all three null.
struct MemoryRow {
    char const* command;
    char const* args;
    char const* frame;  // null: nothing is sent
    // Parsed before it is compared, so the spacing and line breaks inside the literals do not
    // matter.
    char const* params; // the frame's params
    char const* prefix; // its identifier prefix
    // Looked for as a substring, so a refused row can name just the offending argument, such as
    // "kind", without fixing the whole wording.
    char const* error;  // null: the answer is null; else a text the error must hold
};

constexpr char const* NO_ARGUMENTS = "{}";

// The rows pin down which arguments are trimmed and which pass through untouched. A query, slug,
// name or soul text keeps its blanks and may be empty. A description, edited name, edited body or
// date is trimmed, and left out of the params when nothing remains: " \t " as a date sends {}. A
// kind that is missing or null becomes the type "note", but an empty or padded one is sent as
// given, so "" must not fall back to "note".
MemoryRow const MEMORY_ROWS[] = {
    {"memory_list", NO_ARGUMENTS, "memory.list", "{}", "desktop_memory_list", nullptr},
    {"memory_search", R"({"query": " q "})", "memory.search", R"({"query": " q "})", "desktop_memory_search", nullptr},
    {"memory_search", R"({"query": ""})", "memory.search", R"({"query": ""})", "desktop_memory_search", nullptr},
    {"memory_search", R"({"query": 42})", nullptr, nullptr, nullptr, "query"},
    {"memory_search", NO_ARGUMENTS, nullptr, nullptr, nullptr, "query"},
    {"memory_write", R"({"name": " n ", "body": "b", "description": "  "})", "memory.write",
     R"({"body": "b", "name": " n ", "type": "note"})", "desktop_memory_write", nullptr},
    {"memory_write", R"({"name": "n", "body": "", "kind": null, "description": " two words "})", "memory.write",
     R"({"body": "", "name": "n", "type": "note", "description": "two words"})", "desktop_memory_write", nullptr},
    {"memory_write", R"({"name": "n", "body": "b", "kind": " a "})", "memory.write",
     R"({"body": "b", "name": "n", "type": " a "})", "desktop_memory_write", nullptr},
    {"memory_write", R"({"name": "n", "body": "b", "kind": ""})", "memory.write",
     R"({"body": "b", "name": "n", "type": ""})", "desktop_memory_write", nullptr},
    {"memory_write", R"({"name": "n", "body": "b", "kind": 1})", nullptr, nullptr, nullptr, "kind"},
    {"memory_write", R"({"name": "n"})", nullptr, nullptr, nullptr, "body"},
    {"memory_delete", R"({"slug": ""})", "memory.delete", R"({"slug": ""})", "desktop_memory_delete", nullptr},
    {"rollup_proposals_list", NO_ARGUMENTS, "memory.rollup_proposals.list", "{}", "desktop_rollup_proposals",
     nullptr},
    {"rollup_proposal_apply", R"({"id": " p1 ", "editedName": "", "editedBody": " new body "})",
     "memory.rollup_proposal.apply", R"({"id": " p1 ", "editedBody": "new body"})", "desktop_rollup_apply", nullptr},
    {"rollup_proposal_apply", R"({"id": "p1", "editedName": " N ", "editedBody": null})",
     "memory.rollup_proposal.apply", R"({"id": "p1", "editedName": "N"})", "desktop_rollup_apply", nullptr},
    {"rollup_proposal_reject", R"({"id": "p1"})", "memory.rollup_proposal.reject", R"({"id": "p1"})",
     "desktop_rollup_reject", nullptr},
    {"rollup_run_now", NO_ARGUMENTS, "memory.rollup.run_now", "{}", "desktop_rollup_run_now", nullptr},
    {"rollup_run_now", R"({"date": null})", "memory.rollup.run_now", "{}", "desktop_rollup_run_now", nullptr},
    {"rollup_run_now", R"({"date": " \t "})", "memory.rollup.run_now", "{}", "desktop_rollup_run_now", nullptr},
    {"rollup_run_now", R"({"date": " 2026-12-01 "})", "memory.rollup.run_now", R"({"date": "2026-12-01"})",
     "desktop_rollup_run_now", nullptr},
    {"run_distill", NO_ARGUMENTS, "memory.rollup.run_now", "{}", "desktop_run_distill", nullptr},
    {"soul_read", NO_ARGUMENTS, "profile.personality.read", "{}", "desktop_personality_read", nullptr},
    {"soul_write", R"({"text": " I am\nme "})", "profile.personality.write", R"({"text": " I am\nme "})",
     "desktop_personality_write", nullptr},
    {"soul_write", NO_ARGUMENTS, nullptr, nullptr, nullptr, "text"},
};

// The profession may be any JSON value, null included, but its key must be present: null is sent
// on, while a missing key is refused. The workspace is trimmed and dropped when blank, so "  /w s
// " goes out as "/w s". The allowCopy argument never appears in the params: false, null or absent
// lets the run go ahead, true is refused with its own error code, and a value of another type is
// refused by the argument's name.
MemoryRow const UNDERSTAND_USER_ROWS[] = {
    {"run_understand_user",
     R"({"requestId": "", "profession": null, "scanScope": "s", "includeWorkspace": true, "allowCopy": false})",
     "profile.understand_user.run", R"({"requestId": "", "profession": null, "scanScope": "s",
         "includeWorkspace": true})", "desktop_understand_user_run", nullptr},
    {"run_understand_user",
     R"({"requestId": "r1", "profession": {"role": ["dev"]}, "workspace": "  /w s  ", "scanScope": " all ",
         "includeWorkspace": false, "allowCopy": null})",
     "profile.understand_user.run", R"({"requestId": "r1", "profession": {"role": ["dev"]}, "scanScope": " all ",
         "includeWorkspace": false, "workspace": "/w s"})", "desktop_understand_user_run", nullptr},
    {"run_understand_user",
     R"({"requestId": "r1", "profession": [1], "workspace": "   ", "scanScope": "s", "includeWorkspace": true})",
     "profile.understand_user.run", R"({"requestId": "r1", "profession": [1], "scanScope": "s",
         "includeWorkspace": true})", "desktop_understand_user_run", nullptr},
    {"run_understand_user",
     R"({"requestId": "r1", "profession": "p", "scanScope": "s", "includeWorkspace": true, "allowCopy": true})",
     nullptr, nullptr, nullptr, "desktop.profile.understand_user.copy_not_supported"},
    {"run_understand_user",
     R"({"requestId": "r1", "profession": "p", "scanScope": "s", "includeWorkspace": true, "allowCopy": "yes"})",
     nullptr, nullptr, nullptr, "allowCopy"},
    {"run_understand_user", R"({"requestId": "r1", "scanScope": "s", "includeWorkspace": true})", nullptr, nullptr,
     nullptr, "profession"},
    {"run_understand_user", R"({"requestId": "r1", "profession": "p", "scanScope": "s", "includeWorkspace": 1})",
     nullptr, nullptr, nullptr, "includeWorkspace"},
    {"run_understand_user", R"({"requestId": "r1", "profession": "p", "scanScope": "s"})", nullptr, nullptr, nullptr,
     "includeWorkspace"},
    {"cancel_understand_user", R"({"requestId": "no such run"})", "profile.understand_user.cancel",
     R"({"requestId": "no such run"})", "desktop_understand_user_cancel", nullptr},
};

// Calls the rows in order, then checks the answers and, in the same order, the frames the Gateway read. Refused
// calls make no identifier, so the sent frames' sequence numbers rise by exactly one.
void run_memory_rows(std::span<MemoryRow const> rows)
{
    // Each table gets a gateway of its own, because the frame count and the sequence numbers below
    // are compared with this table's calls alone.
    GatewayInvoke gateway(Json::object());
    // Points into the caller's rows, in call order, so that the index of a frame also finds the
    // row that caused it.
    std::vector<MemoryRow const*> sending;
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " " + row.args);
        Json const answer = gateway.call(row.command, Json::parse(row.args));
        if (!row.error) {
            // The default stands in for a missing "ok". Without it an answer that holds only an
            // error could not be told from a null answer; with it the comparison fails and prints
            // the answer.
            EXPECT_EQ(answer.value("ok", Json("no answer")), nullptr) << answer;
        } else {
            // An answer without an error yields the empty text, in which no argument name is
            // found, so a call that wrongly succeeds fails here.
            auto const text = answer.value("error", "");
            EXPECT_NE(text.find(row.error), std::string::npos) << answer;
        }
        if (row.frame)
            sending.push_back(&row);
    }
    // A call answers once its frame is queued, which may be before the Gateway has read it, hence
    // the wait. It uses >= so that a surplus frame ends the wait and is then caught by the exact
    // count below.
    ASSERT_TRUE(wait_until([&] { return gateway.sent_frames().size() >= sending.size(); }));
    auto const frames = gateway.sent_frames();
    // This has to stop the function, not just record a failure: the loop uses the frame's index to
    // look into sending.
    ASSERT_EQ(frames.size(), sending.size()) << "a refused call sent its frame";
    for (std::size_t index = 0; index < frames.size(); ++index) {
        auto const& row = *sending[index];
        auto const& frame = frames[index];
        SCOPED_TRACE(std::string(row.command) + " " + row.args);
        EXPECT_EQ(frame["payload"]["name"], row.frame);
        EXPECT_EQ(frame["payload"]["params"], Json::parse(row.params));
        // The underscore after the prefix makes it match as a whole: memory_list needs
        // "cmd_desktop_memory_list_", and a longer word that merely begins with the prefix does
        // not pass.
        EXPECT_TRUE(frame["commandId"].get<std::string>().starts_with(std::string("cmd_") + row.prefix + "_"))
            << frame["commandId"];
        EXPECT_FALSE(frame.contains("traceId") || frame["payload"].contains("traceId")) << frame;
        if (index > 0) {
            // In UNDERSTAND_USER_ROWS five refused calls lie between the third run and the cancel,
            // yet the cancel's number must be just one above that run's. The first frame has no
            // predecessor, so the starting number is left open.
            EXPECT_EQ(sequence_of(frame), sequence_of(frames[index - 1]) + 1) << "a refused call spent an identifier";
        }
    }
}

} // namespace

TEST(MemoryCommands, EachCallQueuesItsOneFrameAndAnswersNull) { run_memory_rows(MEMORY_ROWS); }

TEST(MemoryCommands, UnderstandingRunsSendWhatTheyAreGivenAndRefuseCopies) { run_memory_rows(UNDERSTAND_USER_ROWS); }

// Follows two calls from the command to the event. The commandId of the frame that was sent is the
// link: the event is looked up by it, since the call's own answer carries nothing to match on.
TEST(MemoryCommands, TheGatewaysAnswersReachTheInterfaceAsEvents)
{
    // The scripted replies are keyed by the frame's name, not by the command's: soul_read is
    // answered under "profile.personality.read".
    GatewayInvoke gateway(Json::parse(R"({"commands": {
        "profile.personality.read": [{"reply": {"ok": true, "data": {"text": "calm"}}}],
        "memory.delete": [{"replyError": {"code": "memory.not_found", "message": "no such slug"}}]}})"));
    EXPECT_EQ(gateway.call("soul_read")["ok"], nullptr) << "the personality comes as an event, not as the answer";
    auto const read = gateway.last_sent("profile.personality.read", 1);
    ASSERT_TRUE(read);
    auto const event = gateway.event_about("gateway:frame", (*read)["commandId"].get<std::string>());
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"]["frame"]["payload"]["data"], Json({{"text", "calm"}}));

    // The call has already answered null when the Gateway refuses, so the refusal can only show up
    // as a "gateway:failed" event, where a successful reply arrives as "gateway:frame".
    EXPECT_EQ(gateway.call("memory_delete", {{"slug", "gone"}})["ok"], nullptr) << "a refusal is no error of the call";
    auto const deleted = gateway.last_sent("memory.delete", 1);
    ASSERT_TRUE(deleted);
    auto const failed = gateway.event_about("gateway:failed", (*deleted)["commandId"].get<std::string>());
    ASSERT_TRUE(failed);
    // The event carries the Gateway's frame whole. A refusal has its error directly in that frame,
    // while the data of a successful reply sits one level deeper, in the frame's payload.
    EXPECT_EQ((*failed)["payload"]["frame"]["error"]["message"], "no such slug");
}

TEST(MemoryCommands, WithoutAGatewayEveryCallAnswersTheDispatchText)
{
    GatewayInvoke gateway(Json::object(), GatewayMode::Disabled);
    // The arguments are complete and of the right types, so that no call is refused for them and
    // the missing Gateway is the only reason left to fail. The last three commands have no row in
    // the tables above and are checked here only for this shared text.
    std::pair<char const*, char const*> const calls[] = {
        {"memory_list", NO_ARGUMENTS},
        {"memory_search", R"({"query": "q"})"},
        {"memory_write", R"({"name": "n", "body": "b"})"},
        {"memory_delete", R"({"slug": "s"})"},
        {"rollup_proposals_list", NO_ARGUMENTS},
        {"rollup_proposal_apply", R"({"id": "p"})"},
        {"rollup_proposal_reject", R"({"id": "p"})"},
        {"rollup_run_now", NO_ARGUMENTS},
        {"run_distill", NO_ARGUMENTS},
        {"soul_read", NO_ARGUMENTS},
        {"soul_write", R"({"text": "t"})"},
        {"run_understand_user", R"({"requestId": "r", "profession": null, "scanScope": "s", "includeWorkspace": true})"},
        {"cancel_understand_user", R"({"requestId": "r"})"},
        {"runtime_deps_status", NO_ARGUMENTS},
        {"python_runtime_status", NO_ARGUMENTS},
        {"runtime_deps_gc", NO_ARGUMENTS},
    };
    for (auto const& [command, args] : calls) {
        SCOPED_TRACE(command);
        // A null default lets an answer without an error fail the comparison instead of throwing,
        // so the remaining commands are still tried.
        EXPECT_EQ(gateway.call(command, Json::parse(args)).value("error", Json()),
                  "local Gateway command channel is not ready");
    }
}
