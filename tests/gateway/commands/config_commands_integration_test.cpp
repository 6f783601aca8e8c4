// The configuration commands and the identity snapshot commit through the real kelvo-invoke, its command table
// and dispatcher, against the fake Gateway under Node.js: the answers, the frames the Gateway read on its standard
// input, the real 3 s and 5 s waits, and what the identity state lets through afterwards.
#include "gateway/runtime/kelvo_invoke_process.h"

#include "support/json_lines.h"
#include "support/str_cat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace gateway_test;

namespace {

using Invoke = KelvoInvokeProcess;

// Builds a request without an id, since the process adds that on sending and Session::send counts
// along. The default gives commands without parameters an empty object under `args`, so the key is
// present in either case.
Json call(std::string const& command, Json args = Json::object())
{
    return Json{{"cmd", command}, {"args", std::move(args)}};
}

// A snapshot whose four identity fields pass validation whenever the revision is positive. `theme`
// is no identity field: it is there so that comparing the sent config shows that the whole object
// was forwarded. Changing just the phase gives a rival snapshot at the same revision, which
// several tests use to learn what is current.
Json snapshot(std::uint64_t revision, std::string const& phase = "authenticated")
{
    return Json{{"cloudIdentityRevision", revision},
                {"cloudAuthPhase", phase},
                {"cloudExternalUserId", "u1"},
                {"cloudCompanyId", "c1"},
                {"theme", "dark"}};
}

// Commits without a `traceId`; the test that checks the trace builds its request by hand.
Json commit(Json const& config) { return call("set_config_snapshot", {{"config", config}}); }

// The object that a failed identity commit puts under `error`, where the other configuration
// commands put plain text. Comparisons are on the whole object, so `retryable` is checked along
// with the code and the message.
Json identity_failure(std::string const& code, std::string const& message, bool retryable)
{
    return Json{{"code", code}, {"message", message}, {"retryable", retryable}};
}

// Refusals by the identity state or the validation share this one code and are not retryable; the
// message alone tells a stale revision from a malformed field.
Json state_invalid(std::string const& message) { return identity_failure("runtime-gateway.identity.state_invalid", message, false); }

// One kelvo-invoke run with the fake Gateway (or none): requests are answered one at a time unless sent with
// `send`, and the command frames the Gateway read are at hand.
class Session {
public:
    // `script` is the fake Gateway's script; null keeps the Gateway disabled.
    explicit Session(Json const& script, std::vector<std::pair<std::string, std::string>> const& extra = {})
    {
        // A null script turns the runtime off through the last variable, and the constructor then
        // waits for the other startup event. The record path is passed in both cases, and frames()
        // later reads the same file.
        std::vector<std::pair<std::string, std::string>> env = {
            {"KELVO_GATEWAY_STDIO_PATH", fake_gateway_script().string()},
            {"FAKE_GATEWAY_RECORD", record_path().string()},
            {"KELVO_NODE_BINARY", node_path()},
            {"KELVO_DISABLE_GATEWAY_RUNTIME", script.is_null() ? "1" : "0"},
        };
        // The script has to be on disk before the process that is pointed at it starts, so it is
        // written ahead of the emplace below.
        if (!script.is_null()) {
            write_file(m_home / "script.json", script.dump());
            env.emplace_back("FAKE_GATEWAY_SCRIPT", (m_home / "script.json").string());
        }
        env.insert(env.end(), extra.begin(), extra.end());
        // Held in an optional because the environment and the script file must be complete before
        // the process can be started.
        m_invoke.emplace(m_home, std::move(env));
        // Waits for the startup event that fits the mode and keeps the outcome, because the fatal
        // gtest assertions cannot be used in a constructor. Tests therefore assert ready() before
        // they send anything.
        m_ready = m_invoke->read_event(script.is_null() ? "gateway:disabled" : "gateway:ready").has_value();
    }
    // Also runs after a test has called finish() itself, so ending the process a second time must
    // stay harmless.
    ~Session() { (void)m_invoke->finish(std::chrono::milliseconds(15'000)); }
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    bool ready() const { return m_ready; }
    std::filesystem::path home() const { return m_home.path(); }
    // Ends the run while the Session, and with it the home directory, still exists, so that a test
    // can read the files the process left there.
    void finish() { (void)m_invoke->finish(std::chrono::milliseconds(15'000)); }

    // Sends without waiting; the answer's id.
    std::uint64_t send(Json const& request)
    {
        // The id is not read back: it is the running count, so the first request is 1, the second
        // 2. This holds as long as every request of the run goes through this method.
        m_invoke->send(request);
        return ++m_sent;
    }

    // The answer of `id` without its id: {"ok": ...} or {"error": ...}.
    Json answer(std::uint64_t id)
    {
        // Answers come in the order they complete: one may have been read while looking for another.
        auto const is_answer = [id](Json const& line) { return line.value("id", std::uint64_t{0}) == id; };
        // Output lines without an id, such as events, read as id 0, which no request has because
        // send() counts from 1.
        auto const& seen = m_invoke->lines();
        auto const earlier = std::ranges::find_if(seen, is_answer);
        // The line is copied out of the recorded ones, so that erasing the id below leaves the
        // record intact for a later search.
        auto line = earlier != seen.end() ? std::optional<Json>(*earlier) : m_invoke->read_until(is_answer);
        EXPECT_TRUE(line) << "no answer to request " << id;
        // A null result makes the caller's comparison fail in the ordinary way instead of
        // dereferencing an empty optional.
        if (!line)
            return Json();
        line->erase("id");
        return *line;
    }

    // Sends one request and waits for its answer, so consecutive calls do not overlap. Tests that
    // need overlap use send() and answer() separately.
    Json invoke(Json const& request) { return answer(send(request)); }

    // Every output line read so far, as printed.
    std::vector<std::string> const& texts() const { return m_invoke->texts(); }

    // The command frames of one name that the Gateway read, in order.
    std::vector<Json> frames(std::string const& name) const
    {
        // Reads the record file afresh on each call, so the result is what had been recorded by
        // that moment. Each record holds the frame as text in `line`, which is why it is parsed a
        // second time. A caller must first know that the Gateway has got that far, through an
        // answer or wait_for_frames().
        std::vector<Json> found;
        for (auto const& record : records_of_kind(record_path(), "stdin")) {
            Json frame = Json::parse(record["line"].get<std::string>());
            if (frame["payload"]["name"] == name)
                found.push_back(std::move(frame));
        }
        return found;
    }

    // Polls frames() until at least `count` have arrived. A surplus passes too, so tests that care
    // about the exact number compare the size afterwards.
    bool wait_for_frames(std::string const& name, std::size_t count) const
    {
        return wait_until([&] { return frames(name).size() >= count; });
    }

private:
    // Depends on the home directory alone, so the constructor can use it before the process
    // exists.
    std::filesystem::path record_path() const { return m_home / "record.jsonl"; }

    // Declared before the process so that it is constructed first and destroyed last: the
    // directory outlives the process that works in it.
    TempDir m_home;
    std::optional<Invoke> m_invoke;
    std::uint64_t m_sent = 0;
    bool m_ready = false;
};

// These two match what Session::answer returns once the id is gone. Equality covers the whole
// object, so an answer with a further key does not pass.
Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
Json error(Json value) { return Json{{"error", std::move(value)}}; }

// A missing field read as null, or one of another type, gives false here instead of an exception
// from the string conversion.
bool starts_with(Json const& text, std::string const& prefix)
{
    return text.is_string() && text.get<std::string>().starts_with(prefix);
}

// Under `each` stands one list of actions per frame of that name: the first frame gets the first
// list, the second frame the second. Tests that give a bare list of actions instead have it
// applied to the frames of that name alike.
Json script_for(std::string const& name, Json each)
{
    return Json{{"commands", {{name, {{"each", std::move(each)}}}}}};
}

// One list of actions for use inside `each`: reply ok, without data.
Json const ACCEPT = Json::array({{{"reply", {{"ok", true}}}}});

} // namespace

TEST(ConfigCommands, GetConfigAnswersTheGatewaysReplyOrItsErrorText)
{
    struct Row {
        char const* name;
        Json actions;
        Json expected;
    };
    // A reply without `data` becomes an empty object, not null. Both ways of failing, a result
    // with ok false and an error frame, come down to the bare message, and a fixed text stands in
    // when there is none. In the last row the closed channel ends the wait, so the error is a
    // different one from the timeout's.
    Row const rows[] = {
        {"data", Json::parse(R"([{"reply": {"ok": true, "data": {"model": "m", "list": [1, 2]}}}])"),
         ok(Json::parse(R"({"model": "m", "list": [1, 2]})"))},
        {"ok without data", Json::parse(R"([{"reply": {"ok": true}}])"), ok(Json::object())},
        {"result not ok", Json::parse(R"([{"reply": {"ok": false, "error": {"code": "c", "message": "no config"}}}])"),
         error("no config")},
        {"error frame", Json::parse(R"([{"replyError": {"code": "c", "message": "broken"}}])"), error("broken")},
        {"error without a message", Json::parse(R"([{"replyError": {"code": "c"}}])"),
         error("Gateway config.get failed")},
        {"Gateway ends without a reply", Json::parse(R"([{"exit": 0}])"),
         error("Gateway config response channel closed")},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The script is read from a file written at construction, so each row needs a run of its
        // own.
        Session session(Json{{"commands", {{"config.get", row.actions}}}});
        ASSERT_TRUE(session.ready());
        EXPECT_EQ(session.invoke(call("get_config")), row.expected);
        // The answer is already in, so the Gateway has read the frame and no polling is needed.
        auto const frames = session.frames("config.get");
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(starts_with(frames[0]["commandId"], "cmd_desktop_config_get_")) << frames[0];
        EXPECT_EQ(frames[0]["payload"]["params"], Json::object());
        // Without a trace the key is left out altogether, not sent as null.
        EXPECT_FALSE(frames[0].contains("traceId"));
    }
}

TEST(ConfigCommands, OverlappingReadsEachGetTheirOwnReply)
{
    // The sleep of 300 ms keeps the first read waiting while the second one is sent. `$commandId`
    // comes back as the identifier of the command being answered, so each reply shows which frame
    // it belongs to.
    Session session(Json::parse(
        R"({"commands": {"config.get": [{"sleep": 300}, {"reply": {"ok": true, "data": {"for": "$commandId"}}}]}})"));
    ASSERT_TRUE(session.ready());
    auto const first = session.send(call("get_config"));
    auto const second = session.send(call("get_config"));
    Json const answers[] = {session.answer(first), session.answer(second)};
    auto const frames = session.frames("config.get");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_NE(frames[0]["commandId"], frames[1]["commandId"]);
    // Compared as sets because the two calls run side by side, and either may reach the Gateway
    // first. Two replies with the same identifier would collapse into one element and fail the
    // comparison.
    std::set<Json> answered;
    for (auto const& answer : answers) {
        ASSERT_TRUE(answer.contains("ok")) << answer;
        answered.insert(answer["ok"]["for"]);
    }
    EXPECT_EQ(answered, (std::set<Json>{frames[0]["commandId"], frames[1]["commandId"]}));
}

TEST(ConfigCommands, AReadTimesOutAfterThreeSecondsAndItsLateReplyReachesNobody)
{
    // The first reply is due after 3500 ms, half a second past the 3 s wait, so the caller has
    // given up by then. The second read is sent right after that, which gives the late reply
    // another waiting caller it could wrongly reach.
    Session session(script_for("config.get", Json::parse(R"([
        [{"sleep": 3500}, {"reply": {"ok": true, "data": {"for": "$commandId"}}}],
        [{"reply": {"ok": true, "data": {"for": "$commandId"}}}]])")));
    ASSERT_TRUE(session.ready());
    // The clock starts before the request is sent, so the measured time covers the whole wait.
    // There is just a lower bound, because a loaded machine may take longer.
    auto const began = std::chrono::steady_clock::now();
    EXPECT_EQ(session.invoke(call("get_config")), error("timed out waiting for Gateway config"));
    auto const waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 3s);
    auto const next = session.invoke(call("get_config"));
    auto const frames = session.frames("config.get");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(next, ok({{"for", frames[1]["commandId"]}})) << "the late reply must not answer the next read";
}

// A Gateway that answers after the wait gave up, or answers one command again and again (once contradicting
// itself), leaves exactly one warning record for that command, and the next read is answered as usual.
TEST(ConfigCommands, AStalledOrRepeatingGatewayLeavesOneWarningPerCommand)
{
    struct Row {
        char const* name;
        char const* actions;
        Json answer;
        std::string warning; // "ID" stands for the command id
    };
    // The scale of 0.05 set below turns the 3 s wait into 3000 * 0.05 = 150 ms, which is the
    // limitMs in the first warning, and the stall of 400 ms outlasts it. In the second row three
    // surplus answers, two repeats and an error, must still leave a single warning.
    Row const rows[] = {
        {"stalled past the wait", R"([{"stall": 400}, {"reply": {"ok": true, "data": {"late": 1}}}, {"repeat": 1}])",
         error("timed out waiting for Gateway config"),
         "Gateway command gave up waiting for its reply commandId=ID operation=configuration limitMs=150"},
        {"repeated and contradicted",
         R"([{"reply": {"ok": true, "data": {"n": 1}}}, {"repeat": 2}, {"replyError": {"message": "no"}}])",
         ok({{"n", 1}}), "Gateway answered a command that is no longer waiting commandId=ID"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The first frame gets the misbehaving actions and the second a plain reply with empty
        // data, which is what the loop below recognises as a read answered normally.
        Session session(script_for("config.get", Json::array({Json::parse(row.actions),
                                                               Json::parse(R"([{"reply": {"ok": true, "data": {}}}])")})),
                        {{"KELVO_INVOKE_WAIT_SCALE", "0.05"}});
        ASSERT_TRUE(session.ready());
        EXPECT_EQ(session.invoke(call("get_config")), row.answer);
        // Read behind the misbehaviour until a read is answered (reads sent while the Gateway stalls give up too):
        // the late answers come before that answer, so they were all handled by then.
        bool answered = false;
        // Bounded, so a Gateway that does not recover fails the test instead of hanging it.
        for (int attempt = 0; attempt < 20 && !answered; ++attempt)
            answered = session.invoke(call("get_config")) == ok(Json::object());
        EXPECT_TRUE(answered);
        auto const frames = session.frames("config.get");
        ASSERT_GE(frames.size(), 2u);
        // Warnings are picked by the first command's identifier. Reads in the loop above may have
        // given up as well, and their own warnings must not be counted here.
        auto const id = frames[0]["commandId"].get<std::string>();
        // The run is ended before its log is read, so no record can still be on its way.
        session.finish();
        std::vector<std::string> warnings;
        for (auto const& record : test_support::read_log_records(session.home()).records) {
            auto const message = record.value("message", "");
            if (message.find(id) != std::string::npos)
                warnings.push_back(message);
        }
        // Replaces the first capital "ID", which is the placeholder: the "Id" in `commandId`
        // differs in case and is passed over.
        auto expected = row.warning;
        expected.replace(expected.find("ID"), 2, id);
        // Comparing the whole list checks the number as well as the text: a second warning for the
        // same command fails.
        EXPECT_EQ(warnings, std::vector<std::string>{expected});
    }
}

// A reply far larger than the reader keeps room for reaches its caller and the page whole, and a read sent behind
// it is answered within its wait.
TEST(ConfigCommands, AHugeReplyIsDeliveredWholeAndTheNextReadStillAnswers)
{
    // 9 * 1,048,576 = 9,437,184, the same number as `longReply` in the script below; the two must
    // be changed together.
    constexpr std::size_t BYTES = 9u << 20; // more than the reader keeps between lines
    Session session(script_for("config.get", Json::parse(R"([[{"longReply": 9437184}],
        [{"reply": {"ok": true, "data": {"next": true}}}]])")));
    ASSERT_TRUE(session.ready());
    auto const huge = session.send(call("get_config"));
    // The calls run side by side: the second is sent once the first one's frame is out, so the long reply is
    // the first one's.
    ASSERT_TRUE(session.wait_for_frames("config.get", 1));
    // Sent before the long answer is read, so this read waits while the nine megabytes are being
    // handled.
    auto const next = session.send(call("get_config"));
    auto const answer = session.answer(huge);
    // The failure text is cut to 200 characters, or a mismatch would print megabytes.
    ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 200);
    ASSERT_TRUE(answer["ok"].is_string()) << answer.dump().substr(0, 200);
    // Takes the string by reference; a plain get would copy the nine megabytes for each check.
    EXPECT_EQ(answer["ok"].get_ref<std::string const&>().size(), BYTES);
    EXPECT_EQ(answer["ok"].get_ref<std::string const&>().find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(session.answer(next), ok({{"next", true}}));
    // The page's event and the answer carry the text as they always have, though it was made once for both.
    std::string const blob = '"' + std::string(BYTES, 'x') + '"';
    // The prefix alone is not enough, as other frames and the second answer begin the same way.
    // The size singles out the two lines that carry the long text.
    auto const is_big = [&](std::string const& text, std::string_view start) {
        return text.size() > BYTES && text.starts_with(start);
    };
    auto const& texts = session.texts();
    auto const event = std::ranges::find_if(texts, [&](auto const& text) { return is_big(text, R"({"event":"gateway:frame")"); });
    auto const answer_text = std::ranges::find_if(texts, [&](auto const& text) { return is_big(text, R"({"id":)"); });
    ASSERT_NE(event, texts.end());
    ASSERT_NE(answer_text, texts.end());
    // The process id and the command identifier differ from run to run, so they are taken from the
    // event itself and put into the expected text. The rest is compared character by character,
    // which also fixes the key order and the spacing that a comparison of parsed values would
    // miss.
    Json const parsed = Json::parse(*event);
    EXPECT_EQ(*event, str_cat(R"({"event":"gateway:frame","payload":{"pid":)", parsed["payload"]["pid"].dump(),
                              R"(,"frame":{"commandId":)", parsed["payload"]["frame"]["commandId"].dump(),
                              R"(,"payload":{"data":)", blob, R"(,"ok":true},"type":"result"}}})"));
    EXPECT_EQ(*answer_text, str_cat(R"({"id":)", huge, R"(,"ok":)", blob, "}"));
}

TEST(ConfigCommands, WithoutAGatewayTheCommandsSayTheChannelIsNotReady)
{
    // The null script starts the process with the Gateway disabled. The setters fail here as well:
    // they do not wait for a reply, but they do need a channel to queue on.
    Session session(nullptr);
    ASSERT_TRUE(session.ready());
    Json const not_ready = error("local Gateway command channel is not ready");
    Json const requests[] = {
        call("get_config"),
        call("set_config", {{"key", "k"}, {"value", 1}}),
        call("switch_model", {{"model", "m"}}),
        call("set_work_dir", {{"path", "/p"}}),
        call("set_config_batch", {{"config", Json::object()}}),
    };
    for (auto const& request : requests) {
        SCOPED_TRACE(request.dump());
        EXPECT_EQ(session.invoke(request), not_ready);
    }
}

TEST(ConfigCommands, SettersQueueConfigSetOnTheirOwnIdentifiersAndAnswerNull)
{
    // `prefix` is the part of the command identifier between "cmd_" and the milliseconds. It
    // differs by command although all of them send `config.set`.
    struct Row {
        Json request;
        char const* prefix;
        Json params;
        Json trace_id; // null: none
    };
    // Only the key and the trace are trimmed: the model, the path and the session id go out with
    // their blanks, and an empty model or path is accepted. A missing session id is sent as null,
    // while a trace that is blank after trimming is dropped.
    Row const rows[] = {
        {call("set_config", {{"key", "  model.name \t"}, {"value", {{"a", {1, nullptr}}}}, {"traceId", " t1 "}}),
         "desktop_config", {{"key", "model.name"}, {"value", {{"a", {1, nullptr}}}}}, "t1"},
        {call("set_config", {{"key", "k"}, {"value", nullptr}, {"traceId", "   "}}), "desktop_config",
         {{"key", "k"}, {"value", nullptr}}, nullptr},
        {call("switch_model", {{"model", ""}}), "desktop_switch_model", {{"key", "model"}, {"value", ""}}, nullptr},
        {call("switch_model", {{"model", " m 1 "}}), "desktop_switch_model", {{"key", "model"}, {"value", " m 1 "}},
         nullptr},
        {call("set_work_dir", {{"path", " /w d "}}), "desktop_set_work_dir",
         {{"key", "workspace.current"}, {"value", {{"path", " /w d "}, {"sessionId", nullptr}}}}, nullptr},
        {call("set_work_dir", {{"path", ""}, {"sessionId", " s1 "}}), "desktop_set_work_dir",
         {{"key", "workspace.current"}, {"value", {{"path", ""}, {"sessionId", " s1 "}}}}, nullptr},
        {call("set_config_batch", {{"config", {{"b", 1}, {"a", {{"x", nullptr}}}}}, {"traceId", " tb"}}),
         "desktop_config_batch", {{"config", {{"b", 1}, {"a", {{"x", nullptr}}}}}}, "tb"},
    };
    // Replies that the setters do not wait for.
    Session session(Json::parse(R"({"commands": {"config.set": [{"replyError": {"message": "later"}}]}})"));
    ASSERT_TRUE(session.ready());
    // Sent ahead of the rows, so a frame for the blank key would come first and upset both the
    // count and the pairing by index below.
    EXPECT_EQ(session.invoke(call("set_config", {{"key", " \t "}, {"value", 1}})),
              error("config.set key must be a non-empty string"));
    // Each answer is awaited before the next request goes out, so the frames can be matched with
    // the rows by index.
    for (auto const& row : rows)
        EXPECT_EQ(session.invoke(row.request), ok(nullptr)) << row.request;
    // A null answer says that the command was queued, not that the Gateway has read it, so the
    // frames are waited for.
    ASSERT_TRUE(session.wait_for_frames("config.set", std::size(rows)));
    auto const frames = session.frames("config.set");
    ASSERT_EQ(frames.size(), std::size(rows)) << "the blank key sent nothing";
    std::set<Json> ids;
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        auto const& row = rows[index];
        auto const& frame = frames[index];
        SCOPED_TRACE(row.request.dump());
        auto const id = frame["commandId"].get<std::string>();
        // What is left after "cmd_", the prefix and an underscore. From "cmd_desktop_config_17_3"
        // 4 + 14 + 1 = 19 characters are cut, leaving "17_3" with one underscore.
        // "cmd_desktop_config_batch_17_3" would leave "batch_17_3" with two, so the count tells
        // the longer prefix from the shorter. The min keeps substr from throwing when the id is
        // too short.
        auto const rest = id.substr(std::min(id.size(), std::string("cmd_").size() + std::strlen(row.prefix) + 1));
        EXPECT_TRUE(id.starts_with(std::string("cmd_") + row.prefix + "_")) << id;
        EXPECT_EQ(std::count(rest.begin(), rest.end(), '_'), 1) << id << ": milliseconds and sequence follow";
        ids.insert(frame["commandId"]);
        EXPECT_EQ(frame["payload"]["params"], row.params);
        // The trace stands both on the frame and in its payload. An absent key reads as null,
        // which matches the rows without a trace.
        EXPECT_EQ(frame.value("traceId", Json()), row.trace_id);
        EXPECT_EQ(frame["payload"].value("traceId", Json()), row.trace_id);
    }
    EXPECT_EQ(ids.size(), std::size(rows));
}

TEST(IdentitySnapshotCommit, AnAcceptedSnapshotIsSentWholeAndBecomesTheOneLaterRevisionsAreMeasuredBy)
{
    Session session(Json::object()); // every command answered ok
    ASSERT_TRUE(session.ready());
    struct Row {
        char const* name;
        Json config;
        Json expected;
        bool sent;
    };
    // The rows build on each other in one session. A higher revision replaces the current
    // snapshot, a lower one is refused, and an equal one passes only with the same identity.
    // Revision 3 is therefore accepted twice, then refused in the last row once 4 is current.
    Row const rows[] = {
        {"first", snapshot(3), ok(nullptr), true},
        {"same revision, other fields", snapshot(3, "signed_out"), error(state_invalid("cloud identity transition is stale")), false},
        {"the current one again", snapshot(3), ok(nullptr), true},
        {"higher revision", snapshot(4, "signed_out"), ok(nullptr), true},
        {"lower revision", snapshot(3), error(state_invalid("cloud identity transition is stale")), false},
    };
    // The accepted configs in order. A refused one must leave no frame, so three frames are
    // expected for the five commits.
    std::vector<Json> sent;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(session.invoke(call("set_config_snapshot", {{"config", row.config}, {"traceId", " tr "}})),
                  row.expected);
        if (row.sent)
            sent.push_back(row.config);
    }
    ASSERT_TRUE(session.wait_for_frames("config.set", sent.size()));
    EXPECT_EQ(session.invoke(call("get_config")), ok(nullptr)); // the Gateway has read everything before this
    auto const frames = session.frames("config.set");
    ASSERT_EQ(frames.size(), sent.size());
    for (std::size_t index = 0; index < sent.size(); ++index) {
        EXPECT_TRUE(starts_with(frames[index]["commandId"], "cmd_desktop_config_snapshot_"));
        // The config arrives complete, `theme` included, and not reduced to the identity fields.
        EXPECT_EQ(frames[index]["payload"]["params"], Json({{"config", sent[index]}}));
        EXPECT_EQ(frames[index]["traceId"], "tr");
    }
}

TEST(IdentitySnapshotCommit, AnInvalidSnapshotIsRefusedInKeyOrderAndNothingIsSent)
{
    // Returns a changed copy. Null stands for removing the key, so these rows test missing keys
    // and not keys that are present with a null value.
    auto with = [](Json config, std::string const& key, Json value) {
        if (value.is_null())
            config.erase(key);
        else
            config[key] = std::move(value);
        return config;
    };
    Json const valid = snapshot(1);
    std::string const revision = "cloudIdentityRevision must be a positive integer";
    struct Row {
        Json config;
        std::string message;
    };
    // The rows with two faults fix the order of the checks: a bad revision is reported before a
    // missing phase, and a blank phase before a missing company. A value of the wrong type and a
    // blank string have different messages.
    Row const rows[] = {
        {with(valid, "cloudIdentityRevision", 0), revision},
        {with(valid, "cloudIdentityRevision", -1), revision},
        {with(valid, "cloudIdentityRevision", 1.5), revision},
        {with(valid, "cloudIdentityRevision", "1"), revision},
        {with(valid, "cloudIdentityRevision", nullptr), revision},
        {with(with(valid, "cloudIdentityRevision", 0), "cloudAuthPhase", nullptr), revision},
        {with(valid, "cloudAuthPhase", nullptr), "cloudAuthPhase must be a string"},
        {with(valid, "cloudAuthPhase", 7), "cloudAuthPhase must be a string"},
        {with(valid, "cloudAuthPhase", " \t"), "cloudAuthPhase is required"},
        {with(with(valid, "cloudAuthPhase", ""), "cloudCompanyId", nullptr), "cloudAuthPhase is required"},
        {with(valid, "cloudExternalUserId", nullptr), "cloudExternalUserId must be a string"},
        {with(valid, "cloudCompanyId", false), "cloudCompanyId must be a string"},
    };
    // One session serves all rows, because a snapshot that fails validation does not become the
    // one later commits are measured by.
    Session session(Json::object());
    ASSERT_TRUE(session.ready());
    for (auto const& row : rows) {
        SCOPED_TRACE(row.config.dump());
        EXPECT_EQ(session.invoke(commit(row.config)), error(state_invalid(row.message)));
    }
    EXPECT_EQ(session.invoke(call("get_config")), ok(nullptr)); // the Gateway has read everything before this
    EXPECT_TRUE(session.frames("config.set").empty());
}

TEST(IdentitySnapshotCommit, AFailedCommitLeavesTheSnapshotUnconfirmedUntilItIsSentAgain)
{
    struct Row {
        char const* name;
        Json first_reply; // the Gateway's actions for the first frame; null: no Gateway
        Json expected;
        std::chrono::milliseconds at_least;
    };
    // A code under `runtime-gateway.send.` is moved to `runtime-gateway.identity.` with its ending
    // kept, so "send.x" becomes "identity.x"; other codes pass through unchanged. An explicit
    // rejection is not retryable, while silence and a missing channel are. The silent row also has
    // to last the full 5 s.
    Row const rows[] = {
        {"rejected with a send code",
         Json::parse(R"([{"replyError": {"code": "runtime-gateway.send.x", "message": "not now"}}])"),
         identity_failure("runtime-gateway.identity.x", "not now", false), 0ms},
        {"rejected with another code",
         Json::parse(R"([{"reply": {"ok": false, "error": {"code": "agent.nope", "message": "no"}}}])"),
         identity_failure("agent.nope", "no", false), 0ms},
        {"silent", Json::parse(R"([{"silent": true}])"),
         identity_failure("runtime-gateway.identity.acceptance_timeout",
                          "Runtime Gateway did not commit the identity snapshot before the deadline.", true),
         5000ms},
        {"no Gateway", nullptr,
         identity_failure("runtime-gateway.identity.channel_unavailable", "local Gateway command channel is not ready",
                          true),
         0ms},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        bool const gateway = !row.first_reply.is_null();
        // The first commit meets the row's failure and the second is accepted, so the resend below
        // can succeed in the same run.
        Session session(gateway ? script_for("config.set", Json::array({row.first_reply, ACCEPT})) : Json(nullptr));
        ASSERT_TRUE(session.ready());
        auto const began = std::chrono::steady_clock::now();
        EXPECT_EQ(session.invoke(commit(snapshot(5))), error(row.expected));
        EXPECT_GE(std::chrono::steady_clock::now() - began, row.at_least);
        // Revision 5 was never confirmed, yet 4 is already too low: beginning a transition is
        // enough to raise the bound.
        EXPECT_EQ(session.invoke(commit(snapshot(4))), error(state_invalid("cloud identity transition is stale")))
            << "the unconfirmed snapshot still bounds the revisions";
        // With no Gateway a resend could not be accepted, so the remaining steps do not apply.
        if (!gateway)
            continue;
        // The same snapshot may be sent again after a failure, and this time it is confirmed. A
        // different identity at revision 5 stays refused.
        EXPECT_EQ(session.invoke(commit(snapshot(5))), ok(nullptr));
        EXPECT_EQ(session.invoke(commit(snapshot(5, "signed_out"))),
                  error(state_invalid("cloud identity transition is stale")));
        EXPECT_EQ(session.invoke(call("get_config")), ok(nullptr));
        // The two commits of revision 5 that passed the check; the refused ones did not reach the
        // Gateway.
        EXPECT_EQ(session.frames("config.set").size(), 2u);
    }
}

TEST(IdentitySnapshotCommit, OverlappingCommits)
{
    // NB: The second commit must begin while the Gateway holds the first; 3 s leaves room on a loaded machine and
    // stays inside the 5 s acceptance wait.
    Session session(script_for("config.set", Json::array({Json::parse(R"([{"sleep": 3000}, {"reply": {"ok": true}}])"),
                                                          ACCEPT})));
    ASSERT_TRUE(session.ready());
    auto const first = session.send(commit(snapshot(7)));
    // Without this wait the two calls could overtake each other, and 7 would be refused as stale
    // if 8 began first.
    ASSERT_TRUE(session.wait_for_frames("config.set", 1));
    auto const second = session.send(commit(snapshot(8)));
    // The Gateway did accept 7, but by the time its reply arrives 8 is the pending snapshot. The
    // confirmation no longer matches, so the first caller gets an error while the second commits.
    EXPECT_EQ(session.answer(first), error(state_invalid("cloud identity transition confirmation does not match")));
    EXPECT_EQ(session.answer(second), ok(nullptr));
    EXPECT_EQ(session.invoke(commit(snapshot(8, "signed_out"))),
              error(state_invalid("cloud identity transition is stale")));

    // Two overlapping commits of an identical snapshot do not displace each other: whichever is
    // confirmed second still matches, so both callers get ok.
    auto const third = session.send(commit(snapshot(9)));
    auto const fourth = session.send(commit(snapshot(9)));
    EXPECT_EQ(session.answer(third), ok(nullptr));
    EXPECT_EQ(session.answer(fourth), ok(nullptr));
    EXPECT_EQ(session.invoke(commit(snapshot(9, "signed_out"))),
              error(state_invalid("cloud identity transition is stale")));
    EXPECT_EQ(session.invoke(call("get_config")), ok(nullptr));
    // One frame each for 7 and 8 and two for 9; the refused commits in between sent none.
    EXPECT_EQ(session.frames("config.set").size(), 4u);
}
