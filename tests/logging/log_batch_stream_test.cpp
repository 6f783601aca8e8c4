// The streamed reader of append_logs against the full reader it stands in for: a line it takes must give the
// entries, and so the written records, byte for byte as the full reader and the body's own reader gave them; a
// line it leaves (bad or unusual) goes to the full reader, whose answer stands.
#include "logging/log_batch_stream.h"

#include "app/bridge/argument_reader.h"
#include "app/bridge/command_table.h"
#include "app/bridge/streamed_request.h"
#include "logging/log_input.h"
#include "shell/bridge_message.h"
#include "support/fixed_time_records.h"
#include "support/strict_json.h"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

namespace {

// The table of commands that may be read as a stream, passed to the streamed reader in both tests.
constexpr auto const& COMMANDS = logging::STREAMED_COMMANDS;

// What the full reader makes of a line: the request line's strict reading, the argument check, then the body's
// reader of each entry. The entries, or the error text.
std::expected<std::vector<logging::LogInput>, std::string> full_reading(std::string const& line)
{
    // 512 is the nesting limit. The table keeps to both sides of it: 500 levels inside data are
    // read, 600 are refused as invalid JSON.
    auto parsed = strict_json::parse(line, 512);
    if (!parsed)
        return std::unexpected(parsed.error() == strict_json::ReadError::DuplicateKey
                                   ? "request line repeats a key"
                                   : "request line is not valid JSON");
    // The checks run from left to right, so cmd is only read once the line is known to be an
    // object that has it.
    if (!parsed->is_object() || !parsed->contains("cmd") || (*parsed)["cmd"] != "append_logs")
        return std::unexpected("not append_logs");
    // Absent arguments become an empty object, which the argument check then refuses for want of
    // entries.
    Json payload = parsed->value("args", Json::object());
    static SharedStates const STATES;
    auto const& spec = command_table::all()[*command_table::find("append_logs")];
    auto checked = argument_reader::check_arguments(spec, InvocationPayload(payload), STATES);
    if (!checked)
        return std::unexpected(checked.error());
    std::vector<logging::LogInput> entries;
    // entries can be read without a test, because the argument check has already passed.
    for (auto const& item : payload["entries"]) {
        auto input = logging::read_log_input(item);
        if (!input)
            return std::unexpected(input.error());
        entries.push_back(std::move(*input));
    }
    return entries;
}

// Wraps the text of entries in a request line without checking it, so rows can also pass broken or
// wrongly typed JSON.
std::string request(std::string const& entries) { return R"({"cmd":"append_logs","args":{"entries":)" + entries + "}}"; }

// For example, nested(2) gives [[1]].
std::string nested(std::size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

struct Row {
    std::string name;
    std::string line;
    bool streamed;       // the streamed reader takes it
    std::string outcome; // the full reader's error, or "" when it accepts the line
};

// Builds the table in three groups: lines the streamed reader takes, bad lines it leaves, and
// valid but unusual lines it leaves too. The outcome "not checked" means only that the full reader
// must refuse the line, whatever its words.
std::vector<Row> rows()
{
    std::string const entry = R"({"source":"ui","event":"e"})";
    // 201 entries are one more than a batch may hold. Both readers still take the line, since the
    // count is not theirs to judge.
    std::string many = "[";
    for (int i = 0; i < 201; ++i)
        many += (i ? "," : "") + std::string(R"({"source":"ui","event":"e","data":{"n":)") + std::to_string(i) + "}}";
    many += "]";
    // Fills each field once, with a null component, a level with a trailing blank, and data that
    // mixes a secret key, the kinds of number and empty containers.
    std::string const all_fields = R"({"level":"WARN ","source":"ui","component":null,"event":"e","message":"m",)"
                                   R"("category":"c","outcome":"o","traceId":"t","sessionId":"s","requestId":"r",)"
                                   R"("mode":"m","workspace":"/w","actor":"a","target":"x","data":)"
                                   R"({"apiKey":"k","list":[1,-2,1.5,1e300,true,false,null,"s",{}],"z":{"y":[]}}})";
    // Repeated keys matter even inside a secret. Its value does not reach the record, but the full
    // reader refuses the line, so a streamed reader that skipped the value unread would accept
    // more than it may.
    return {
        {"escapes and unicode", request(R"([{"source":"u\"i\\","event":"e\n\u00e9\ud83d\ude00\u0000","message":"\t\/"}])"),
         true, ""},
        {"raw UTF-8 and a byte-order mark inside a text", request("[{\"source\":\"\xc3\xa9\",\"event\":\"\xEF\xBB\xBF\"}]"),
         true, ""},
        {"arguments before the command, white space", " {\"args\" : {\"entries\" :[ " + entry + " ]},\r\n\t\"cmd\":\"append_logs\" } ",
         true, ""},
        {"every field, optional ones null", request("[" + all_fields + "]"), true, ""},
        {"data null is absent", request(R"([{"source":"ui","event":"e","data":null}])"), true, ""},
        {"data a scalar", request(R"([{"source":"ui","event":"e","data":"text"},{"source":"ui","event":"e","data":-7}])"),
         true, ""},
        {"data keys out of order, secrets at any depth",
         request(R"([{"source":"ui","event":"e","data":{"z":1,"apiKey":{"a":[1,{"b":2}]},"m":[{"Password":"p",)"
                 R"("x":"y"}],"a":{"refresh_token":[[]],"\u00e9":"\n"},"B":true}}])"),
         true, ""},
        {"a long text inside data", request(R"([{"source":"ui","event":"e","data":[")" + std::string(5000, 'd') + "\"]}]"),
         true, ""},
        {"a key repeated inside a secret value", request(R"([{"source":"a","event":"e","data":{"token":{"k":1,"k":2}}}])"),
         false, "request line repeats a key"},
        {"deep nesting inside data", request(R"([{"source":"ui","event":"e","data":)" + nested(500) + "}]"), true, ""},
        {"empty batch", request("[]"), true, ""},
        {"a batch past the bound, refused by the body alike", request(many), true, ""},
        {"a long message", request(R"([{"source":"ui","event":"e","message":")" + std::string(1 << 20, 'm') + "\"}]"),
         true, ""},

        {"source missing", request(R"([{"event":"e"}])"), false,
         "invalid args `entries` for command `append_logs`: missing field `source`"},
        {"event null", request(R"([{"source":"ui","event":null}])"), false,
         "invalid args `entries` for command `append_logs`: invalid type: null, expected a string"},
        {"source a number", request(R"([{"source":5,"event":"e"}])"), false,
         "invalid args `entries` for command `append_logs`: invalid type: integer `5`, expected a string"},
        {"level an object", request(R"([{"source":"ui","event":"e","level":{}}])"), false,
         "invalid args `entries` for command `append_logs`: invalid type: map, expected a string"},
        {"entry a number", request("[5]"), false,
         "invalid args `entries` for command `append_logs`: invalid type: integer `5`, expected struct LogInput"},
        {"entries not a list", request(R"("x")"), false,
         "invalid args `entries` for command `append_logs`: invalid type: string \"x\", expected a sequence"},
        {"arguments not an object", R"({"cmd":"append_logs","args":[1]})", false, "not checked"},
        {"no arguments", R"({"cmd":"append_logs"})", false, "not checked"},
        {"a key repeated in an entry", request(R"([{"source":"a","source":"b","event":"e"}])"), false,
         "request line repeats a key"},
        {"a key repeated inside data", request(R"([{"source":"a","event":"e","data":{"k":1,"k":2}}])"), false,
         "request line repeats a key"},
        {"a NUL byte", request(std::string("[") + entry + '\0' + "]"), false, "request line is not valid JSON"},
        {"content after the request", request("[" + entry + "]") + "{}", false, "request line is not valid JSON"},
        {"a leading byte-order mark", "\xEF\xBB\xBF" + request("[" + entry + "]"), false,
         "request line is not valid JSON"},
        {"nested too deep", request(R"([{"source":"ui","event":"e","data":)" + nested(600) + "}]"), false,
         "request line is not valid JSON"},
        {"invalid UTF-8", request("[{\"source\":\"\xff\",\"event\":\"e\"}]"), false, "request line is not valid JSON"},
        {"a number past doubles", request(R"([{"source":"ui","event":"e","data":1e999}])"), false,
         "request line is not valid JSON"},
        // The full reader takes these; the streamed one leaves them to it.
        {"an entry by position", request(R"([["info","ui",null,"e"]])"), false, ""},
        {"an unknown key in an entry", request(R"([{"source":"ui","event":"e","extra":[1]}])"), false, ""},
        {"another argument", R"({"cmd":"append_logs","args":{"entries":[],"more":1}})", false, ""},
        {"another key in the envelope", R"({"cmd":"append_logs","id":1,"args":{"entries":[]}})", false, ""},
        {"the command name escaped", R"({"cmd":"append\u005flogs","args":{"entries":[]}})", false, ""},
        {"another command naming it", R"({"cmd":"append_log","args":{"entry":{"source":"append_logs","event":"e"}}})",
         false, "not append_logs"},
    };
}

// Runs each line through both readers. The full reader must give the outcome in the table, and the
// streamed reader must take exactly the marked rows. Where it takes one, the records written from
// both sets of entries must be equal.
TEST(LogBatchStream, TakesWhatTheFullReaderTakesAndWritesTheSameRecords)
{
    for (auto const& row : rows()) {
        SCOPED_TRACE(row.name);
        // The streamed reader works on a copy, so that row.line stays as the reference for the
        // full reader and for the check that a refused line comes back unchanged.
        auto line = row.line;
        auto streamed = streamed_request::read_streamed_request(line, COMMANDS);
        auto full = full_reading(row.line);
        if (row.outcome == "not checked")
            EXPECT_FALSE(full.has_value());
        else
            EXPECT_EQ(full ? std::string() : full.error(), row.outcome);
        // Fatal, because the rest of the loop body depends on which of the two readers has the
        // line.
        ASSERT_EQ(streamed.has_value(), row.streamed);
        if (!streamed) {
            EXPECT_EQ(line, row.line) << "a line for the full reader is handed back";
            continue;
        }
        EXPECT_EQ(streamed->command, "append_logs");
        // get_if gives null when the payload is of another kind, so a wrong kind fails the
        // assertion below and does not throw.
        auto* prepared = std::get_if<PreparedArguments>(&streamed->payload);
        ASSERT_NE(prepared, nullptr);
        // Given a pointer, any_cast also answers null on a type mismatch. The type must match
        // exactly, down to the shared pointer to a const batch.
        auto const* batch = std::any_cast<std::shared_ptr<logging::StreamedLogBatch const>>(&prepared->value);
        ASSERT_NE(batch, nullptr);
        auto const& entries = (*batch)->entries;
        // A line taken by the stream must also be valid for the full reader; only then may its
        // entries be counted and compared.
        ASSERT_TRUE(full.has_value());
        ASSERT_EQ(entries.size(), full->size());
        // Records are made with a fixed time, since differing time stamps would spoil a comparison
        // byte for byte.
        auto const records = test_support::fixed_time_records(entries);
        EXPECT_EQ(records, test_support::fixed_time_records(*full));
        // Two refused records would be equal as well, so equality alone is not enough; this rules
        // that case out.
        EXPECT_EQ(records.find(test_support::REFUSED_RECORD), std::string::npos);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].data, nullptr) << "entry " << i << ": data is written, not built";
            // The redacted text must be there exactly when the full reader found data. For the row
            // with data null, neither side has any.
            EXPECT_EQ(entries[i].redacted_data.has_value(), (*full)[i].data.has_value()) << "entry " << i;
        }
    }
}

} // namespace

namespace {

// Adds only the outer braces, so a row decides which fields appear, in what order and how often.
std::string bridge(std::string const& fields) { return "{" + fields + "}"; }

} // namespace

// The window bridge's message {"token", "id", "cmd", "payload"}: the streamed reader takes it only where the
// bridge's own reader gives the same call, and hands any other message back for that reader, as it came.
TEST(LogBatchStream, TakesABridgeMessageOnlyAsTheBridgeReaderReadsIt)
{
    // The same valid payload serves nearly all rows, so the envelope around it is what decides.
    std::string const payload = R"("payload":{"entries":[{"source":"ui","event":"e","data":{"n":1}}]})";
    struct BridgeRow {
        std::string name;
        std::string text;
        bool streamed;
    };
    // The stream takes the four known keys in any order, with a token that is not empty and a
    // whole id above zero: 7 and 1 pass, while 0, -1 and 1.5 are left. Repeated, missing or
    // unknown keys are left as well, and so is a null payload.
    std::vector<BridgeRow> const bridge_rows = {
        {"the page's order", bridge(R"("token":"t1","id":7,"cmd":"append_logs",)" + payload), true},
        {"another order", bridge(payload + R"(,"cmd":"append_logs","id":1,"token":"t1")"), true},
        {"id zero", bridge(R"("token":"t1","id":0,"cmd":"append_logs",)" + payload), false},
        {"negative id", bridge(R"("token":"t1","id":-1,"cmd":"append_logs",)" + payload), false},
        {"fractional id", bridge(R"("token":"t1","id":1.5,"cmd":"append_logs",)" + payload), false},
        {"empty token", bridge(R"("token":"","id":7,"cmd":"append_logs",)" + payload), false},
        {"no token", bridge(R"("id":7,"cmd":"append_logs",)" + payload), false},
        {"an unknown key", bridge(R"("token":"t1","id":7,"x":1,"cmd":"append_logs",)" + payload), false},
        {"a repeated id", bridge(R"("token":"t1","id":7,"id":7,"cmd":"append_logs",)" + payload), false},
        {"a null payload", bridge(R"("token":"t1","id":7,"cmd":"append_logs","payload":null)"), false},
        {"the request line's form", request(R"([{"source":"ui","event":"e"}])"), false},
    };
    for (auto const& row : bridge_rows) {
        SCOPED_TRACE(row.name);
        // Again a copy, since the original text is needed for the bridge's own reader and for the
        // comparison after a refusal.
        auto text = row.text;
        auto streamed = streamed_request::read_streamed_call(text, COMMANDS, streamed_request::RequestForm::Bridge);
        auto const full = shell::parse_bridge_message(row.text);
        // For rows left by the stream, nothing is said about the bridge reader's verdict; its
        // result is examined only for rows that were taken.
        ASSERT_EQ(streamed.has_value(), row.streamed);
        if (!streamed) {
            EXPECT_EQ(text, row.text) << "handed back for the bridge's reader";
            continue;
        }
        ASSERT_TRUE(full.has_value()) << full.error().message;
        // Token and id must agree along with the entries, or a call could be taken under another
        // token or answered under another id.
        EXPECT_EQ(streamed->token, full->token);
        EXPECT_EQ(streamed->id, full->id);
        EXPECT_EQ(streamed->command, full->command);
        // This call gives its arguments directly, not as one of several payload kinds as in the
        // test above, so no get_if is needed.
        auto const* batch = std::any_cast<std::shared_ptr<logging::StreamedLogBatch const>>(&streamed->arguments.value);
        ASSERT_NE(batch, nullptr);
        std::vector<logging::LogInput> entries;
        // The result is used without a check because the only rows that get here carry the one
        // valid entry above.
        for (auto const& item : full->payload["entries"])
            entries.push_back(*logging::read_log_input(item));
        EXPECT_EQ(test_support::fixed_time_records((*batch)->entries), test_support::fixed_time_records(entries));
    }

    // And the other way round: a bridge message is not a request line.
    auto text = bridge_rows.front().text;
    // The first row was taken in the bridge form, so the form asked for is the only thing that can
    // make the reader refuse it here.
    EXPECT_FALSE(streamed_request::read_streamed_call(text, COMMANDS, streamed_request::RequestForm::Line));
}
