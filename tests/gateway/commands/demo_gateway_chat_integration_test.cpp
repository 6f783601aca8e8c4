// The chat of `make run` below the window: kelvo-invoke creates a session on the demo Gateway and sends a turn,
// and the Gateway's stream reaches the interface as events that all carry the send's command, session and turn
// identifiers: acceptance, the reply in pieces, the whole reply, idle.
#include "gateway/runtime/gateway_test_support.h"
#include "gateway/runtime/kelvo_invoke_process.h"

#include <gtest/gtest.h>

using namespace gateway_test;

namespace {

// `mode` is what the request asks for and `frame_name` the command the Gateway should then
// receive. `reply` is the full text, expected both from the joined pieces and from the completed
// message.
struct DemoTurn {
    char const* name;
    char const* mode;
    char const* frame_name;
    char const* message;
    char const* reply;
};

// The line break in the first message has to survive the echo, also when the reply is cut into
// pieces.
DemoTurn const TURNS[] = {
    {"a chat turn echoes the message", "chat", "session.send", "Hello there,\nhow long can a reply get? Quite long.",
     "Echo from the demo Gateway: Hello there,\nhow long can a reply get? Quite long."},
    {"a computer-use turn is declined", "cua", "cua.send", "Open the browser", "Computer use is not in the demo."},
};

// The command identifier of the one frame of that name the Gateway read; empty when there is none.
std::string command_id_of(fs::path const& record, std::string_view frame_name)
{
    // Parsing is done without exceptions: a line that is not valid JSON gives a discarded value,
    // which is not an object and is passed over.
    for (auto const& entry : records_of_kind(record, "stdin")) {
        Json frame = Json::parse(entry["line"].get<std::string>(), nullptr, false);
        if (frame.is_object() && frame["payload"].value("name", "") == frame_name)
            return frame.value("commandId", "");
    }
    return {};
}

} // namespace

TEST(DemoGatewayChat, StreamsTheReplyOfEachTurnWithItsIdentifiers)
{
    for (auto const& turn : TURNS) {
        SCOPED_TRACE(turn.name);
        // Each turn gets its own home and process, so the record holds the frames of that turn
        // alone and the fixed session and turn names can be reused.
        TempDir home;
        fs::path const record = home / "record.jsonl";
        KelvoInvokeProcess invoke(home, demo_gateway_env(record));
        ASSERT_TRUE(invoke.read_event("gateway:ready"));
        // Both requests go out without waiting in between. They are numbered 1 and 2 in sending
        // order, which is why the answer to the message is looked for under id 2.
        invoke.send(Json{{"cmd", "new_chat"}, {"args", {{"mode", "chat"}, {"sessionId", "session-1"}}}});
        invoke.send(Json{{"cmd", "send_message"},
                         {"args",
                          {{"message", turn.message},
                           {"mode", turn.mode},
                           {"sessionId", "session-1"},
                           {"sessionTurnId", "turn-1"},
                           {"attachments", Json::array()}}}});
        auto sent = invoke.read_until([](Json const& line) { return line.value("id", 0) == 2; });
        ASSERT_TRUE(sent);
        EXPECT_EQ((*sent)["ok"], nullptr) << sent->dump();

        // Idle closes the turn, so once it has been read, lines() holds all of the turn's events
        // for the loop below.
        auto idle = invoke.read_until([](Json const& line) {
            return line.value("event", "") == "gateway:frame" &&
                   line["payload"]["frame"]["payload"].value("name", "") == "session.status" &&
                   line["payload"]["frame"]["payload"]["data"].value("status", "") == "idle";
        });
        ASSERT_TRUE(idle) << "the turn never went idle";

        std::string const command_id = command_id_of(record, turn.frame_name);
        ASSERT_FALSE(command_id.empty());
        std::vector<std::string> names;
        std::string streamed;
        std::string completed;
        for (auto const& line : invoke.lines()) {
            // The event is checked first, because `line` is const and indexing a missing key of a
            // const Json object is not allowed. The command identifier then leaves out frames that
            // belong to other commands.
            if (line.value("event", "") != "gateway:frame" || line["payload"]["frame"].value("commandId", "") != command_id)
                continue;
            auto const& payload = line["payload"]["frame"]["payload"];
            auto const& data = payload["data"];
            // The status is appended to the name, giving "session.statusaccepted"; pieces of the
            // reply have no status and keep their plain name.
            names.push_back(payload["name"].get<std::string>() + data.value("status", ""));
            EXPECT_EQ(data["sessionId"], "session-1") << line.dump();
            EXPECT_EQ(data["turnId"], "turn-1") << line.dump();
            if (payload["name"] == "message.delta")
                streamed += data["text"].get<std::string>();
            if (payload["name"] == "message.completed")
                completed = data["text"].get<std::string>();
        }
        // Accepted, at least two pieces, completed and idle make five. The assertion also protects
        // the index `size() - 2` below from wrapping around.
        ASSERT_GE(names.size(), 5u);
        EXPECT_EQ(names.front(), "session.statusaccepted");
        EXPECT_EQ(names[names.size() - 2], "message.completed");
        EXPECT_EQ(names.back(), "session.statusidle");
        // Covers what lies between the acceptance and the last two events: with six names, the
        // indexes 1 to 3.
        for (std::size_t i = 1; i + 2 < names.size(); ++i)
            EXPECT_EQ(names[i], "message.delta") << i;
        EXPECT_EQ(streamed, turn.reply);
        EXPECT_EQ(completed, turn.reply);
        EXPECT_TRUE(invoke.finish(15s));
    }
}

// A long message: its echo comes in pieces of a fiftieth of it, the Gateway answers other commands while it
// streams, and the turn's abort ends the stream where it is.
TEST(DemoGatewayChat, ALongEchoStreamsInLargePiecesBesideOtherCommandsUntilItsTurnIsAborted)
{
    TempDir home;
    // One piece a second: the stream outlasts every step below by far, and the abort ends it.
    write_file(home / "script.json", R"({"demo": true, "echoPieceMs": 1000})");
    KelvoInvokeProcess invoke(home, scripted_gateway_env(home.path()));
    ASSERT_TRUE(invoke.read_event("gateway:ready"));
    ASSERT_TRUE(invoke.call("new_chat", {{"mode", "chat"}, {"sessionId", "session-1"}}));
    std::string const message(300'000, 'm');
    auto sent = invoke.call("send_message", {{"message", message}, {"mode", "chat"}, {"sessionId", "session-1"},
                                             {"sessionTurnId", "turn-1"}, {"attachments", Json::array()}});
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["ok"], nullptr) << sent->dump();

    // An empty `status` matches a frame of that name whatever its status.
    auto const frame_named = [](Json const& line, std::string_view name, std::string_view status = "") {
        if (line.value("event", "") != "gateway:frame")
            return false;
        auto const& payload = line["payload"]["frame"]["payload"];
        return payload.value("name", "") == name && (status.empty() || payload["data"].value("status", "") == status);
    };
    // The first piece shows that the stream is running, so the command sent next is answered in
    // the middle of it.
    ASSERT_TRUE(invoke.read_until([&](Json const& line) { return frame_named(line, "message.delta"); }));
    auto listed = invoke.call("list_sessions", Json::object());
    ASSERT_TRUE(listed) << "answered while the reply streams";
    EXPECT_FALSE(listed->contains("error")) << listed->dump();

    auto aborted = invoke.call("abort", {{"sessionId", "session-1"}, {"turnId", "turn-1"}});
    ASSERT_TRUE(aborted);
    EXPECT_EQ((*aborted)["ok"], nullptr) << aborted->dump();
    // Reading up to the aborted status collects the pieces sent before it, which are counted
    // below.
    ASSERT_TRUE(invoke.read_until([&](Json const& line) { return frame_named(line, "session.status", "aborted"); }));

    // The prefix has 28 characters, so the whole reply would be 300,028 long.
    std::size_t const reply_size = std::string_view("Echo from the demo Gateway: ").size() + message.size();
    std::size_t pieces = 0;
    for (auto const& line : invoke.lines()) {
        EXPECT_FALSE(frame_named(line, "message.completed")) << "an aborted reply does not complete";
        if (!frame_named(line, "message.delta"))
            continue;
        ++pieces;
        // Rounded up: (300,028 + 49) / 50 = 6001. Fifty such pieces hold 300,050, so just the last
        // would be shorter, and the abort comes long before it. Every piece seen here must
        // therefore have the full size.
        EXPECT_EQ(line["payload"]["frame"]["payload"]["data"]["text"].get<std::string>().size(), (reply_size + 49) / 50);
    }
    // At one piece a second the complete reply would take most of a minute, so fewer than fifty
    // pieces shows that the abort ended the stream.
    EXPECT_GE(pieces, 1u);
    EXPECT_LT(pieces, 50u) << "the stream ended before its last piece";
    EXPECT_TRUE(invoke.finish(15s));
}
