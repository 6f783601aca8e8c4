#include "logging/log_input.h"
#include "logging/log_record.h"
#include "logging/log_levels.h"
#include "logging/log_serializer.h"
#include "logging/redact.h"
#include "logging/runtime_log_config.h"
#include "logging/truncate.h"

#include "logging/log_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

logging::LogInstant const SAMPLE_INSTANT{sys_days(2025y / March / 14).time_since_epoch() + 6h + 30min + 5s + 123ms};
logging::UtcOffset const EAST_EIGHT{8 * 3600};

std::string line_for(Json const& entry, logging::UtcOffset offset = EAST_EIGHT)
{
    auto input = logging::read_log_input(entry);
    EXPECT_TRUE(input.has_value()) << (input ? "" : input.error());
    if (!input)
        return {};
    std::string out;
    auto level = logging::normalize_level(input->level.value_or("info"));
    EXPECT_TRUE(logging::append_log_line(out, logging::view_of(*input), level, SAMPLE_INSTANT, offset).has_value());
    return out;
}

Json record_for(Json const& entry) { return Json::parse(line_for(entry)); }

TEST(LogRecord, FixedKeysInByteOrderOnOneLine)
{
    auto line = line_for({{"source", "ui"}, {"event", "app.start"}, {"message", "hello \"world\"\n"}});
    EXPECT_EQ(line, "{\"component\":\"app\",\"event\":\"app.start\",\"level\":\"info\",\"message\":\"hello "
                    "\\\"world\\\"\",\"source\":\"ui\",\"timeZone\":\"UTC+0800\",\"ts\":\"2025-03-14T06:30:05.123Z\","
                    "\"tsLocal\":\"2025-03-14T14:30:05.123+08:00\"}\n");

    auto full = line_for({{"source", "ui"}, {"event", "e"}, {"level", "warn"}, {"component", "c"},
                          {"message", "m"}, {"category", "cat"}, {"outcome", "ok"}, {"traceId", "t"},
                          {"sessionId", "s"}, {"requestId", "r"}, {"mode", "chat"}, {"workspace", "/w"},
                          {"actor", "user"}, {"target", "x"}, {"data", {{"b", 1}, {"a", 2}}}});
    std::vector<std::string> keys;
    auto parsed = Json::parse(full);
    for (auto const& item : parsed.items())
        keys.push_back(item.key());
    std::vector<std::string> const expected = {"actor",     "category", "component", "data",     "event",
                                               "level",     "message",  "mode",      "outcome",  "requestId",
                                               "sessionId", "source",   "target",    "timeZone", "traceId",
                                               "ts",        "tsLocal",  "workspace"};
    EXPECT_EQ(keys, expected);
    EXPECT_NE(full.find("\"data\":{\"a\":2,\"b\":1}"), std::string::npos) << "nested keys in byte order: " << full;
    EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 1);
}

TEST(LogRecord, DefaultsAndBlankTexts)
{
    struct Row {
        char const* name;
        Json entry;
        char const* key;
        std::optional<std::string> expected; // nothing: the key is absent
    };
    Row const rows[] = {
        {"no level is info", {{"source", "s"}, {"event", "e"}}, "level", "info"},
        {"WARNING with blanks", {{"source", "s"}, {"event", "e"}, {"level", " WARNING "}}, "level", "warn"},
        {"trace is info", {{"source", "s"}, {"event", "e"}, {"level", "trace"}}, "level", "info"},
        {"audit default component", {{"source", "s"}, {"event", "e"}, {"level", "audit"}}, "component", "audit"},
        {"error default component", {{"source", "s"}, {"event", "e"}, {"level", "error"}}, "component", "app"},
        {"blank component kept empty", {{"source", "s"}, {"event", "e"}, {"component", "   "}}, "component", ""},
        {"blank message dropped", {{"source", "s"}, {"event", "e"}, {"message", "    "}}, "message", std::nullopt},
        {"blank source kept empty", {{"source", "   "}, {"event", "e"}}, "source", ""},
        {"null optional is absent", {{"source", "s"}, {"event", "e"}, {"traceId", nullptr}}, "traceId", std::nullopt},
        {"texts trimmed", {{"source", "s"}, {"event", "  e \t"}, {"actor", "\u3000me "}}, "actor", "me"},
        {"data null dropped", {{"source", "s"}, {"event", "e"}, {"data", nullptr}}, "data", std::nullopt},
        {"data string trimmed", {{"source", "s"}, {"event", "e"}, {"data", "  spaced  "}}, "data", "spaced"},
        {"unknown key ignored", {{"source", "s"}, {"event", "e"}, {"timestamp", "x"}}, "timestamp", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto record = record_for(row.entry);
        if (!row.expected) {
            EXPECT_FALSE(record.contains(row.key));
            continue;
        }
        ASSERT_TRUE(record.contains(row.key));
        EXPECT_EQ(record[row.key], *row.expected);
    }
    EXPECT_EQ(record_for({{"source", "s"}, {"event", "e"}, {"timestamp", "x"}})["ts"], "2025-03-14T06:30:05.123Z");
}

TEST(LogRecord, TimeFieldsFollowTheOffset)
{
    Json entry = {{"source", "s"}, {"event", "e"}};
    auto west = Json::parse(line_for(entry, logging::UtcOffset{-(5 * 3600 + 30 * 60)}));
    EXPECT_EQ(west["tsLocal"], "2025-03-14T01:00:05.123-05:30");
    EXPECT_EQ(west["timeZone"], "UTC-0530");
    auto zero = Json::parse(line_for(entry, logging::UtcOffset{0}));
    EXPECT_EQ(zero["tsLocal"], zero["ts"]);
    EXPECT_EQ(zero["timeZone"], "UTC+0000");
}

TEST(TruncateString, CutsAtTwoThousandCharacters)
{
    std::string const mark = "\u2026 [truncated]";
    std::string astral = "\U0001F600"; // one character, four bytes
    struct Row {
        char const* name;
        std::string input;
        std::string expected;
    };
    std::string astral_2001;
    for (int i = 0; i < 2001; ++i)
        astral_2001 += astral;
    std::string astral_2000;
    for (int i = 0; i < 2000; ++i)
        astral_2000 += astral;
    Row const rows[] = {
        {"2500 characters", std::string(2500, 'x'), std::string(2000, 'x') + mark},
        {"exactly 2000", std::string(2000, 'y'), std::string(2000, 'y')},
        {"2000 after trimming", "  " + std::string(2000, 'z') + "\n", std::string(2000, 'z')},
        {"astral characters count once", astral_2000, astral_2000},
        {"astral past the limit", astral_2001, astral_2000 + mark},
        {"invalid UTF-8 repaired", "ab\xFF" "c", "ab\uFFFD" "c"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = logging::truncate_string(row.input);
        EXPECT_TRUE(result == row.expected) << result.size() << " bytes";
    }
    auto message = record_for({{"source", "s"}, {"event", "e"}, {"message", std::string(2500, 'm')}})["message"];
    EXPECT_EQ(message, std::string(2000, 'm') + mark);
}

TEST(Redaction, SecretKeysAtAnyDepth)
{
    Json data = {{"apiKey", "sk-123"},
                 {"nested", {{"Refresh_Token", 42}, {"tokens", 7}}},
                 {"list", Json::array({{{"sessionCookie", {{"id", "c"}}}}})}};
    auto record = record_for({{"source", "s"}, {"event", "e"}, {"data", data}});
    Json const expected = {{"apiKey", "[REDACTED]"},
                           {"nested", {{"Refresh_Token", "[REDACTED]"}, {"tokens", 7}}},
                           {"list", Json::array({{{"sessionCookie", "[REDACTED]"}}})}};
    EXPECT_EQ(record["data"], expected);
    auto line = line_for({{"source", "s"}, {"event", "e"}, {"data", data}});
    EXPECT_LT(line.find("\"apiKey\""), line.find("\"list\""));
    EXPECT_LT(line.find("\"list\""), line.find("\"nested\""));
    EXPECT_EQ(line.find("sk-123"), std::string::npos);

    struct Row {
        char const* key;
        bool secret;
    };
    Row const rows[] = {
        {"csrfToken", true},       {"X-Api-Key", true},  {"Authorization", true}, {"user_password", true},
        {"accessToken", true},     {"client-secret", true}, {"Set-Cookie", true}, {"token", true},
        {"tokenCount", false},     {"maxTokens", false}, {"tokenizer", false},    {"tokens", false},
        {"sessionId", false},      {"path", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(logging::is_secret_key(row.key), row.secret);
        auto redacted = logging::redact_value(Json{{row.key, {{"inner", 1}}}});
        EXPECT_EQ(redacted[row.key].is_string(), row.secret);
    }
}

TEST(Redaction, StringsBoundedAndDepthLimited)
{
    auto redacted = logging::redact_value(Json::array({std::string(2100, 'a'), 5, true, nullptr}));
    EXPECT_EQ(redacted[0].get<std::string>().size(), 2000 + std::string("\u2026 [truncated]").size());
    EXPECT_EQ(redacted[1], 5);
    EXPECT_EQ(redacted[2], true);
    EXPECT_TRUE(redacted[3].is_null());

    Json deep = {{"password", "p"}};
    for (int i = 0; i < 300; ++i)
        deep = Json::array({deep});
    auto bounded = logging::redact_value(deep);
    EXPECT_EQ(bounded.dump().find("\"p\""), std::string::npos) << "nothing below the depth limit leaks";
}

// The data writer that skips the copy must give exactly the bytes the copy's general dump gives.
TEST(Redaction, TheDirectWriterMatchesTheRedactedCopysDump)
{
    Json deep = {{"password", "p"}, {"k", "v"}};
    for (int i = 0; i < 130; ++i)
        deep = Json::array({deep, i});
    Json const values[] = {
        Json::parse(R"({"apiKey":"sk-1","nested":{"Cookie":[1],"list":[-3,18446744073709551615,1.5,-0.0,1e300,true,null]}})"),
        Json{{"text", "tab\tquote\"back\\slash\u0001\u001f\u007f snow \u2603 \U0001F600"}},
        Json{{"long", std::string(2500, 'x') + "\u00e9"}, {"padded", "  spaced  "}, {"empty", Json::object()}},
        Json::array({Json::array(), std::string("bad \xff byte"), 0.1, 100.0, -7}),
        Json{{std::string("key \xc3"), 1}, {"\u00fcber", {{"refresh_token", {{"x", 1}}}}}},
        deep,
        Json("just a string"),
        Json(42),
    };
    for (auto const& value : values) {
        std::string direct;
        logging::append_redacted_json(direct, value);
        EXPECT_EQ(direct, logging::redact_value(value).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

// Every byte that needs an escape is found wherever it falls, before, on and after the blocks the scan looks at
// together; UTF-8 goes out as it is. The general serialiser's text is the reference.
TEST(LogRecord, TextsAreEscapedWhereverTheEscapeFalls)
{
    std::string const plain(40, 'p');
    using namespace std::string_literals;
    for (auto const& stop : {"\""s, "\\"s, "\n"s, "\0"s, "\x1f"s, "\x7f"s, "\xc3\xa9"s, " "s}) {
        for (std::size_t at : {0u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 39u}) {
            auto text = plain;
            text.replace(at, 1, stop);
            std::string written;
            logging::append_json_string(written, text);
            EXPECT_EQ(written, Json(text).dump()) << "at " << at;
        }
    }
}

// A text that needs no trimming, cutting or escaping takes a shorter way into the line than one that does; both
// ways, and a line with or without another text to escape, must give what the bounded text gives.
TEST(LogRecord, EveryTextGoesOutAsItsBoundedText)
{
    std::string const texts[] = {
        "", " ", "plain", " lead", "trail ", "in side", "tab\tin", "\tedge", "edge\n", "quote \"q\"",
        "caf\u00e9", "\u3000wide blank", std::string(2000, 'x'), std::string(2001, 'x'), std::string(1999, 'x') + " ",
        "bad \xff byte",
    };
    for (std::string_view const event : {"e", "needs \\ escape"}) {
        for (auto const& text : texts) {
            SCOPED_TRACE(testing::Message() << "event " << event << ", text of " << text.size() << " bytes: "
                                            << text.substr(0, 20));
            auto record = record_for({{"source", "s"}, {"event", event}, {"message", text}, {"actor", text}});
            auto const bounded = logging::truncate_string(text);
            EXPECT_EQ(record["event"], event);
            EXPECT_EQ(record.value("message", std::string("(absent)")), bounded.empty() ? "(absent)" : bounded);
            EXPECT_EQ(record.value("actor", std::string("(absent)")), bounded.empty() ? "(absent)" : bounded);
        }
    }
}

TEST(ReadLogInput, RefusedEntries)
{
    struct Row {
        char const* name;
        Json entry;
        char const* error;
    };
    Row const rows[] = {
        {"source missing", {{"event", "e"}}, "missing field `source`"},
        {"event missing", {{"source", "s"}}, "missing field `event`"},
        {"source a number", {{"source", 5}, {"event", "e"}}, "invalid type: integer `5`, expected a string"},
        {"source null", {{"source", nullptr}, {"event", "e"}}, "invalid type: null, expected a string"},
        {"message a boolean", {{"source", "s"}, {"event", "e"}, {"message", true}},
         "invalid type: boolean `true`, expected a string"},
        {"not an object", "text", "invalid type: string \"text\", expected struct LogInput"},
        {"array without event", Json::array({"info", "s"}), "invalid length 2, expected struct LogInput with 15 elements"},
        {"array too long", Json(std::vector<Json>(16, nullptr)), "invalid length 16, expected fewer elements in array"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto input = logging::read_log_input(row.entry);
        ASSERT_FALSE(input.has_value());
        EXPECT_EQ(input.error(), row.error);
    }
}

TEST(ReadLogInput, ArrayFormByPosition)
{
    auto input = logging::read_log_input(Json::array({"warn", "ui", nullptr, "evt", "msg"}));
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(input->level, "warn");
    EXPECT_EQ(input->source, "ui");
    EXPECT_FALSE(input->component.has_value());
    EXPECT_EQ(input->event, "evt");
    EXPECT_EQ(input->message, "msg");
    EXPECT_FALSE(input->data.has_value());

    Json owned = {{"source", "s"}, {"event", "e"}, {"data", {{"k", "v"}}}};
    auto moved = logging::read_log_input(std::move(owned));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved->data, (Json{{"k", "v"}}));
}

TEST(SerializeLogBatch, KeepsEnabledEntriesInOrder)
{
    log_test::TempHome home;
    (void)logging::replace_runtime_log_config({"audit", "error", "warn", "info"});
    std::vector<logging::LogInput> entries;
    for (auto [level, event] : {std::pair{"info", "first"}, {"debug", "second"}, {"error", "third"}})
        entries.push_back(*logging::read_log_input(Json{{"source", "s"}, {"event", event}, {"level", level}}));
    auto batch = logging::serialize_log_batch(entries);
    ASSERT_TRUE(batch.has_value());
    auto lines = log_test::lines_of(*batch);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Json::parse(lines[0])["event"], "first");
    EXPECT_EQ(Json::parse(lines[1])["event"], "third");

    (void)logging::replace_runtime_log_config({"error"});
    std::vector<logging::LogInput> info_only{*logging::read_log_input(Json{{"source", "s"}, {"event", "e"}})};
    auto empty = logging::serialize_log_batch(info_only);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty()) << "an entry without level is info, which is off";
    (void)logging::replace_runtime_log_config({});
}

} // namespace
