/*
 * Checks how command arguments are validated against their declarations, both by walking the whole
 * command table and by comparing chosen cases with their exact error texts. The table tests split
 * each row's payload declaration into tokens, build a payload that should pass, change one thing
 * in it and expect either acceptance or an error naming the right key. Both kinds of test go
 * through the fixture, which reduces a result to one string, and its shared states are filled with
 * dummies so that a state is not what fails a command. A new argument type in the table needs a
 * sample value here before these tests can pass.
 */
#include "core/bridge/argument_reader.h"

#include "core/bridge/command_rows.h"
#include "core/bridge/command_table.h"
#include "support/shared_states_test_access.h"
#include "support/str_cat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using command_rows::ROWS;

// One argument of a payload declaration, which is written key:type, with a question mark after the
// type if it is optional.
struct PayloadToken {
    std::string key;
    std::string type;
    bool optional = false;
};

// Splits a declaration at its spaces and keeps the order, on which the tests for the first key and
// the first required key depend. For example "a:text b:u32?" gives a with type text, required, and
// b with type u32, optional. An empty declaration gives no tokens.
std::vector<PayloadToken> tokens_of(std::string_view payload)
{
    std::vector<PayloadToken> tokens;
    while (!payload.empty()) {
        auto end = payload.find(' ');
        auto token = payload.substr(0, end);
        // The last token has no space after it and needs its own case: npos + 1 wraps to 0, so
        // substr would return the same text again and the loop would not end.
        payload = end == std::string_view::npos ? std::string_view() : payload.substr(end + 1);
        auto colon = token.find(':');
        PayloadToken parsed{.key = std::string(token.substr(0, colon)), .type = std::string(token.substr(colon + 1))};
        // The mark is taken off the type, so optional and required arguments share the same sample
        // values.
        if (parsed.type.ends_with('?')) {
            parsed.type.pop_back();
            parsed.optional = true;
        }
        tokens.push_back(std::move(parsed));
    }
    return tokens;
}

// A value that every declaration of the type accepts; records get just their required fields.
Json valid_value(std::string_view type)
{
    if (type == "text")
        return "x";
    // A type written copy|confirm gives copy.
    if (auto bar = type.find('|'); bar != std::string_view::npos)
        return std::string(type.substr(0, bar)); // a closed set of texts: its first choice
    if (type == "bool")
        return true;
    // Small and positive, so one sample fits the signed and both unsigned types.
    if (type == "u32" || type == "u64" || type == "i64")
        return 7;
    if (type == "any")
        return Json::object({{"anything", Json::array({1, "two"})}});
    if (type == "object")
        return Json::object({{"nested", 1}});
    if (type == "map")
        return Json::object({{"x-corvenath-user-id", "u1"}});
    if (type == "texts")
        return Json::array({"a", "b"});
    // Mixed kinds with a null among them, since the elements may be of any kind.
    if (type == "anys")
        return Json::array({1, "two", nullptr});
    // The two ends of the range of a byte.
    if (type == "bytes")
        return Json::array({0, 255});
    if (type == "RendererFsGrantItem")
        return {{"path", "/tmp/a"}};
    if (type == "LogInput")
        return {{"source", "ui"}, {"event", "e"}};
    // Mixes whole, fractional and negative numbers, because a coordinate may be any of them.
    if (type == "ScreenshotSelection")
        return {{"x", 1.5}, {"y", 2}, {"width", -3.25}, {"height", 4}};
    if (type == "ClipboardFilePayload")
        return {{"dataBase64", "AA=="}};
    // The second list is empty but present: the key is required, its contents are not.
    if (type == "ScanInput")
        return {{"primary_exts", Json::array({".md"})}, {"secondary_exts", Json::array()}};
    if (type == "TaskEventNotice")
        return {{"id", "n1"}, {"sessionId", "s1"}, {"title", "t"}, {"body", "b"}};
    // A list type is its element type in square brackets. Both brackets are cut off and the
    // element is built by the same function, so [LogInput] gives a list with one log entry.
    if (type.starts_with('['))
        return Json::array({valid_value(type.substr(1, type.size() - 2))});
    // Reached when the table uses a type that has no sample here. The failure is not fatal, so a
    // value still has to be returned.
    ADD_FAILURE() << "no sample value for type " << type;
    return nullptr;
}

// A value of another JSON kind than the type expects; none for `any`, which takes everything.
std::optional<Json> wrong_value(std::string_view type)
{
    if (type == "any")
        return std::nullopt;
    // Texts and closed sets of texts are the types that a string could satisfy, so they get a
    // number.
    if (type == "text" || type.find('|') != std::string_view::npos)
        return 5;
    // The remaining types are numbers, booleans, lists, maps and records, and a string is wrong
    // for each of them.
    return "not that";
}

// Fills in the optional arguments too, so a test can spoil or remove one key and know that the
// others are not the cause of the result.
Json valid_payload(std::vector<PayloadToken> const& tokens)
{
    Json payload = Json::object();
    for (auto const& token : tokens)
        payload[token.key] = valid_value(token.type);
    return payload;
}

// Builds the frame shared by the argument errors, so the tests spell out only the reason. With an
// incomplete reason it serves as a prefix to compare with.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason)
{
    return str_cat("invalid args `", key, "` for command `", command, "`: ", reason);
}

// Gives the tests a set of shared states and short ways to run the check by command name.
class ArgumentReaderTest : public testing::Test {
protected:
    // A command can take shared states besides its payload, and the check refuses it if one is
    // absent, as the last test shows. The dummies only have to be present, because the check does
    // not run the command.
    ArgumentReaderTest()
    {
        for (auto type : {StateType::RendererFsAccess, StateType::GatewayRuntimeState,
                          StateType::ScreenshotCaptureManager, StateType::TemplatePackageBrokerState,
                          StateType::TemplateUploadCancellationRegistry,
                          StateType::KnowledgeUploadCancellationRegistry})
            SharedStatesTestAccess::fill_with_dummy(m_states, type);
    }

    // Looks a command up by name. An unknown name is reported without stopping the test, and index
    // 0 then stands in so that there is still an entry to return a reference to.
    static CommandSpec const& spec(std::string_view name)
    {
        auto index = command_table::find(name);
        EXPECT_TRUE(index.has_value()) << name;
        return command_table::all()[index.value_or(0)];
    }

    // Takes either form of payload, JSON or raw bytes, and keeps the full result for tests that
    // need more than the text.
    std::expected<void, std::string> check(std::string_view name, InvocationPayload const& payload) const
    {
        return argument_reader::check_arguments(spec(name), payload, m_states);
    }

    // Turns the result into one string, "accepted" or the error text, so that a single comparison
    // covers both outcomes and shows the error when acceptance was expected.
    std::string failure(std::string_view name, Json const& payload) const
    {
        auto checked = check(name, payload);
        return checked ? std::string("accepted") : checked.error();
    }

    SharedStates m_states;
};

// Arguments are checked in declared order, so with nothing given the error must name the first
// required key and pass over optional ones before it.
TEST_F(ArgumentReaderTest, EmptyPayloadNamesTheFirstRequiredKey)
{
    for (auto const& row : ROWS) {
        SCOPED_TRACE(std::string(row.name));
        auto tokens = tokens_of(row.payload);
        // Searches the optional flags for the first false, so the iterator points to the first
        // required argument.
        auto first_required = std::ranges::find(tokens, false, &PayloadToken::optional);
        // With only optional arguments, or none, an empty object is a complete payload.
        if (first_required == tokens.end()) {
            EXPECT_EQ(failure(row.name, Json::object()), "accepted");
            continue;
        }
        auto const& key = first_required->key;
        auto expected = invalid_args(key, row.name, str_cat("command ", row.name, " missing required key ", key));
        EXPECT_EQ(failure(row.name, Json::object()), expected);
        // A payload that is not an object has no members at all.
        EXPECT_EQ(failure(row.name, Json::array({1, 2})), expected);
        // A null payload is treated like an empty object too.
        EXPECT_EQ(failure(row.name, Json()), expected);
    }
}

// Raw bytes have no members to look up, so a command that declares arguments fails at the first
// one.
TEST_F(ArgumentReaderTest, RawBytesPayloadFailsOnTheFirstPayloadKey)
{
    RawBytesPayload const bytes{.bytes = {1, 2, 3}};
    for (auto const& row : ROWS) {
        SCOPED_TRACE(std::string(row.name));
        auto tokens = tokens_of(row.payload);
        auto checked = check(row.name, bytes);
        // With no arguments declared nothing is read from the payload, and its form does not
        // matter.
        if (tokens.empty()) {
            EXPECT_TRUE(checked) << checked.error();
            continue;
        }
        // The first token of all, not the first required one: even an optional argument is refused
        // here, although it may be absent from a JSON payload.
        auto const& key = tokens.front().key;
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(),
                  invalid_args(key, row.name,
                               str_cat("command ", row.name, " expected a value for key ", key,
                                       " but the IPC call used a bytes payload")));
    }
}

// The payloads include a list, a text, a null and raw bytes, which would fail if the check looked
// at the payload before finding an argument to read.
TEST_F(ArgumentReaderTest, CommandsWithoutPayloadArgumentsAcceptAnything)
{
    std::vector<InvocationPayload> const payloads = {
        Json::object(), Json(), Json::array({1}), Json("text"), Json({{"path", 5}, {"extra", true}}),
        RawBytesPayload{.bytes = {0xff}},
    };
    // Counts the commands tested, because a table without such commands would let the loop pass
    // without checking anything.
    std::size_t commands = 0;
    for (auto const& row : ROWS) {
        if (!row.payload.empty())
            continue;
        ++commands;
        SCOPED_TRACE(std::string(row.name));
        for (auto const& payload : payloads) {
            auto checked = check(row.name, payload);
            EXPECT_TRUE(checked) << checked.error();
        }
    }
    EXPECT_GT(commands, 0u);
}

// The added member has a name that no command declares, so the second check fails if unknown
// members are refused.
TEST_F(ArgumentReaderTest, FullPayloadIsAcceptedAndExtraMembersAreIgnored)
{
    for (auto const& row : ROWS) {
        SCOPED_TRACE(std::string(row.name));
        auto payload = valid_payload(tokens_of(row.payload));
        EXPECT_EQ(failure(row.name, payload), "accepted");
        payload["undeclaredMember"] = Json::array({"ignored"});
        EXPECT_EQ(failure(row.name, payload), "accepted");
    }
}

// Null and absent have to mean the same for an optional argument. One argument is changed at a
// time while the others keep valid values.
TEST_F(ArgumentReaderTest, OptionalArgumentsMayBeNullOrAbsent)
{
    for (auto const& row : ROWS) {
        auto tokens = tokens_of(row.payload);
        for (auto const& token : tokens) {
            if (!token.optional)
                continue;
            SCOPED_TRACE(str_cat(row.name, " ", token.key));
            auto payload = valid_payload(tokens);
            payload[token.key] = nullptr;
            EXPECT_EQ(failure(row.name, payload), "accepted");
            // Continues with the payload just used, so the key goes from null to absent with
            // nothing else changed.
            payload.erase(token.key);
            EXPECT_EQ(failure(row.name, payload), "accepted");
        }
    }
}

// The other arguments stay valid, so the key in the error has to be the one that was spoiled.
TEST_F(ArgumentReaderTest, EveryArgumentOfTheWrongKindIsRefusedUnderItsOwnKey)
{
    for (auto const& row : ROWS) {
        auto tokens = tokens_of(row.payload);
        for (auto const& token : tokens) {
            auto wrong = wrong_value(token.type);
            // An argument that takes any value has no wrong kind to try.
            if (!wrong)
                continue;
            SCOPED_TRACE(str_cat(row.name, " ", token.key));
            auto payload = valid_payload(tokens);
            payload[token.key] = *wrong;
            auto prefix = invalid_args(token.key, row.name, "invalid type: ");
            // Just the start is compared, because the rest names the expected type and differs
            // between types. The call is repeated after the stream operator to show the whole text
            // on failure.
            EXPECT_TRUE(failure(row.name, payload).starts_with(prefix)) << failure(row.name, payload);
        }
    }
}

// For an argument declared to take anything, null is a value like others, but leaving the key out
// is still an error. For a text, a null that is present is reported as a wrong type and not as a
// missing key.
TEST_F(ArgumentReaderTest, RequiredNullIsRefusedUnlessAnyValueIsDeclared)
{
    auto checked = check("renderer_startup_diagnostic", Json({{"phase", "boot"}, {"payload", nullptr}}));
    EXPECT_TRUE(checked) << checked.error();
    EXPECT_EQ(failure("renderer_startup_diagnostic", Json({{"phase", "boot"}})),
              invalid_args("payload", "renderer_startup_diagnostic",
                           "command renderer_startup_diagnostic missing required key payload"));
    EXPECT_EQ(failure("renderer_fs_stat", Json({{"path", nullptr}})),
              invalid_args("path", "renderer_fs_stat", "invalid type: null, expected a string"));
}

// One named case, shared by the two table tests below; the label goes into the trace and has no
// effect on the check.
struct EdgeCase {
    std::string_view label;
    std::string_view command;
    Json payload;
    std::string_view expected; // "accepted", or the whole failure text
};

// Fixes the exact texts. A value of the wrong kind is an invalid type, while a number of the right
// kind outside its range is an invalid value: 4294967295 is accepted as u32, 4294967296 is not.
// With several faults the first argument in declared order is reported, so a missing language
// comes before a wrong multiple. An error inside a list or record is still reported under the name
// of the outer argument.
TEST_F(ArgumentReaderTest, EdgeCases)
{
    // The payloads rely on how nlohmann JSON reads braces: a list whose elements are all pairs
    // starting with a string becomes an object, other lists become arrays. That makes {{"path",
    // "/a"}} an object, and it is why the grant given by position is written with Json::array, as
    // plain braces would turn it into an object. Empty lists and objects are spelled out for the
    // same reason. The suffix u keeps the largest values unsigned.
    EdgeCase const cases[] = {
        {"stat without path", "renderer_fs_stat", Json::object(),
         "invalid args `path` for command `renderer_fs_stat`: command renderer_fs_stat missing required key path"},
        {"stat with a number", "renderer_fs_stat", {{"path", 5}},
         "invalid args `path` for command `renderer_fs_stat`: invalid type: integer `5`, expected a string"},
        {"stat with unknown members", "renderer_fs_stat", {{"path", "/x"}, {"recursive", 1}, {"Path", 2}},
         "accepted"},
        {"preview with null monitor", "get_screenshot_preview", {{"monitorId", nullptr}}, "accepted"},
        {"preview with no members", "get_screenshot_preview", Json::object(), "accepted"},
        {"image without optional arguments", "read_image_data_url", {{"path", "/a.png"}}, "accepted"},
        {"image edge negative", "read_image_data_url", {{"path", "/a.png"}, {"maxImageEdge", -1}},
         "invalid args `maxImageEdge` for command `read_image_data_url`: invalid value: integer `-1`, expected u32"},
        {"image edge past 32 bits", "read_image_data_url", {{"path", "/a.png"}, {"maxImageEdge", 4294967296}},
         "invalid args `maxImageEdge` for command `read_image_data_url`: invalid value: integer `4294967296`, "
         "expected u32"},
        {"image edge at 32 bits", "read_image_data_url", {{"path", "/a.png"}, {"maxImageEdge", 4294967295u}},
         "accepted"},
        {"grant without path", "renderer_fs_allow_paths", {{"items", {{{"path", "/a"}}, {{"recursive", true}}}}},
         "invalid args `items` for command `renderer_fs_allow_paths`: missing field `path`"},
        {"grant that is a number", "renderer_fs_allow_paths", {{"items", {5}}},
         "invalid args `items` for command `renderer_fs_allow_paths`: invalid type: integer `5`, expected struct "
         "RendererFsGrantItem"},
        {"grant by position", "renderer_fs_allow_paths", {{"items", Json::array({Json::array({"/a", true})})}},
         "invalid args `items` for command `renderer_fs_allow_paths`: invalid type: sequence, expected struct "
         "RendererFsGrantItem"},
        {"grant with null recursive", "renderer_fs_allow_paths", {{"items", {{{"path", "/a"}, {"recursive", nullptr}}}}},
         "accepted"},
        {"grant with text recursive", "renderer_fs_allow_paths", {{"items", {{{"path", "/a"}, {"recursive", "yes"}}}}},
         "invalid args `items` for command `renderer_fs_allow_paths`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"no grants", "renderer_fs_allow_paths", {{"items", Json::array()}}, "accepted"},
        {"grants not a list", "renderer_fs_allow_paths", {{"items", {{"path", "/a"}}}},
         "invalid args `items` for command `renderer_fs_allow_paths`: invalid type: map, expected a sequence"},
        {"two wrong arguments", "renderer_fs_copy_file", {{"from", 1}, {"to", 2}},
         "invalid args `from` for command `renderer_fs_copy_file`: invalid type: integer `1`, expected a string"},
        {"first missing, second wrong", "pick_native_files", {{"multiple", "yes"}},
         "invalid args `language` for command `pick_native_files`: command pick_native_files missing required key "
         "language"},
        {"picker without multiple", "pick_native_files", {{"language", "en"}},
         "invalid args `multiple` for command `pick_native_files`: command pick_native_files missing required key "
         "multiple"},
        {"range at the top of u64", "renderer_fs_read_file_range",
         {{"path", "/a"}, {"offset", 18446744073709551615u}, {"length", 1}}, "accepted"},
        {"range with negative offset", "renderer_fs_read_file_range", {{"path", "/a"}, {"offset", -1}, {"length", 1}},
         "invalid args `offset` for command `renderer_fs_read_file_range`: invalid value: integer `-1`, expected u64"},
        {"range with fractional length", "renderer_fs_read_file_range",
         {{"path", "/a"}, {"offset", 0}, {"length", 1.5}},
         "invalid args `length` for command `renderer_fs_read_file_range`: invalid type: floating point `1.5`, "
         "expected u64"},
        {"byte above 255", "renderer_fs_write_file", {{"path", "/a"}, {"bytes", {0, 256}}},
         "invalid args `bytes` for command `renderer_fs_write_file`: invalid value: integer `256`, expected u8"},
        {"bytes as text", "renderer_fs_write_file", {{"path", "/a"}, {"bytes", "AAA"}},
         "invalid args `bytes` for command `renderer_fs_write_file`: invalid type: string \"AAA\", expected a "
         "sequence"},
        {"path list with a number", "renderer_fs_delete_paths", {{"paths", {"/a", 2}}},
         "invalid args `paths` for command `renderer_fs_delete_paths`: invalid type: integer `2`, expected a string"},
        {"signed revision below zero", "corvenath_tovrel_connector_update_from_export_ref",
         {{"token", "t"}, {"exportFileRef", "e"}, {"resourceId", "r"}, {"baseLiveVersionId", ""},
          {"expectedResourceRevision", -9}, {"title", "t"}},
         "accepted"},
        {"header with a number", "corvenath_tovrel_template_json",
         {{"token", "t"}, {"path", "/api/tovrel/templates"}, {"method", "GET"}, {"headers", {{"idempotency-key", 5}}}},
         "invalid args `headers` for command `corvenath_tovrel_template_json`: invalid type: integer `5`, expected a "
         "string"},
        {"headers as a list", "knowledge_oss_upload_part",
         {{"signedUrl", "https://x"}, {"method", "PUT"}, {"headers", Json::array()}, {"binaryBody", Json::array()}},
         "invalid args `headers` for command `knowledge_oss_upload_part`: invalid type: sequence, expected a map"},
        {"empty header map", "knowledge_oss_upload_part",
         {{"signedUrl", "https://x"}, {"method", "PUT"}, {"headers", Json::object()}, {"binaryBody", Json::array()}},
         "accepted"},
        {"configuration not an object", "set_config_batch", {{"config", Json::array()}},
         "invalid args `config` for command `set_config_batch`: invalid type: sequence, expected a map"},
        {"finish action outside its choices", "finish_screenshot_capture",
         {{"selection", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}, {"action", "save"}},
         "invalid args `action` for command `finish_screenshot_capture`: unknown variant `save`, expected `copy` or "
         "`confirm`"},
        {"selection without height", "finish_screenshot_capture",
         {{"selection", {{"x", 0}, {"y", 0}, {"width", 10}}}, {"action", "copy"}},
         "invalid args `selection` for command `finish_screenshot_capture`: missing field `height`"},
        {"selection with text coordinate", "finish_screenshot_capture",
         {{"selection", {{"x", "0"}, {"y", 0}, {"width", 10}, {"height", 10}}}, {"action", "copy"}},
         "invalid args `selection` for command `finish_screenshot_capture`: invalid type: string \"0\", expected f64"},
        {"clipboard file without data", "materialize_clipboard_files", {{"files", {{{"name", "a.txt"}}}}},
         "invalid args `files` for command `materialize_clipboard_files`: missing field `dataBase64`"},
        {"clipboard file with null name", "materialize_clipboard_files",
         {{"files", {{{"name", nullptr}, {"dataBase64", ""}}}}}, "accepted"},
        {"scan without secondary list", "scan_workspace_folders", {{"input", {{"primary_exts", {".md"}}}}},
         "invalid args `input` for command `scan_workspace_folders`: missing field `secondary_exts`"},
        {"scan with a number extension", "scan_workspace_folders",
         {{"input", {{"primary_exts", {1}}, {"secondary_exts", Json::array()}}}},
         "invalid args `input` for command `scan_workspace_folders`: invalid type: integer `1`, expected a string"},
        {"notice without body", "show_task_event_notification",
         {{"notice", {{"id", "1"}, {"sessionId", "s"}, {"title", "t"}}}},
         "invalid args `notice` for command `show_task_event_notification`: missing field `body`"},
    };
    for (auto const& edge : cases) {
        SCOPED_TRACE(std::string(edge.label));
        EXPECT_EQ(failure(edge.command, edge.payload), edge.expected);
    }
}

// A log entry may be an object or a list with its fields in a fixed order, unlike the grant above,
// which is refused as a list.
TEST_F(ArgumentReaderTest, LogEntriesAsObjectsOrByPosition)
{
    // Fourteen texts and one object make 15 elements, the full length of an entry given by
    // position.
    Json full_positional = Json::array();
    for (int i = 0; i < 14; ++i)
        full_positional.push_back("v");
    full_positional.push_back(Json::object({{"k", 1}}));
    // Copied before the extra element is added, so full_positional stays at 15 and this one has
    // 16.
    Json too_long = full_positional;
    too_long.push_back("extra");

    // By position, the source is second and the event fourth, so four elements are enough and the
    // fields behind them may be left out. Two elements end before the event and are refused by
    // length, with the full 15 in the message; 16 are refused as too many. Right length does not
    // excuse a wrong type, as the 7 in the event's place shows. One bad entry refuses a whole
    // batch, while an empty batch is accepted.
    EdgeCase const cases[] = {
        {"object without source", "append_log", {{"entry", {{"event", "e"}}}},
         "invalid args `entry` for command `append_log`: missing field `source`"},
        {"object without event", "append_log", {{"entry", {{"source", "ui"}}}},
         "invalid args `entry` for command `append_log`: missing field `event`"},
        {"source as a number", "append_log", {{"entry", {{"source", 5}, {"event", "e"}}}},
         "invalid args `entry` for command `append_log`: invalid type: integer `5`, expected a string"},
        {"source null", "append_log", {{"entry", {{"source", nullptr}, {"event", "e"}}}},
         "invalid args `entry` for command `append_log`: invalid type: null, expected a string"},
        {"optional fields null, data anything", "append_log",
         {{"entry", {{"source", "ui"}, {"event", "e"}, {"level", nullptr}, {"data", {1, {{"a", nullptr}}}}}}},
         "accepted"},
        {"entry that is a number", "append_log", {{"entry", 5}},
         "invalid args `entry` for command `append_log`: invalid type: integer `5`, expected struct LogInput"},
        {"by position, up to event", "append_log", {{"entry", {"info", "ui", nullptr, "e"}}}, "accepted"},
        {"by position, all fields", "append_log", {{"entry", full_positional}}, "accepted"},
        {"by position, event missing", "append_log", {{"entry", {"info", "ui"}}},
         "invalid args `entry` for command `append_log`: invalid length 2, expected struct LogInput with 15 elements"},
        {"by position, too long", "append_log", {{"entry", too_long}},
         "invalid args `entry` for command `append_log`: invalid length 16, expected fewer elements in array"},
        {"by position, event of the wrong type", "append_log", {{"entry", {"info", "ui", "c", 7}}},
         "invalid args `entry` for command `append_log`: invalid type: integer `7`, expected a string"},
        {"batch with one bad entry", "append_logs",
         {{"entries", {{{"source", "ui"}, {"event", "a"}}, {{"event", "b"}}}}},
         "invalid args `entries` for command `append_logs`: missing field `source`"},
        {"empty batch", "append_logs", {{"entries", Json::array()}}, "accepted"},
    };
    for (auto const& edge : cases) {
        SCOPED_TRACE(std::string(edge.label));
        EXPECT_EQ(failure(edge.command, edge.payload), edge.expected);
    }
}

// Uses an empty set of states in place of the fixture's filled one.
TEST_F(ArgumentReaderTest, MissingSharedStateNamesItsKeyAndTheCommand)
{
    SharedStates none;
    // The path is valid, so the absent state is the only thing that can be refused.
    auto checked = argument_reader::check_arguments(spec("renderer_fs_stat"), Json({{"path", "/a"}}), none);
    ASSERT_FALSE(checked);
    // Only the key and the command name are looked for, which leaves the wording of the rest free.
    EXPECT_NE(checked.error().find("`state`"), std::string::npos) << checked.error();
    EXPECT_NE(checked.error().find("renderer_fs_stat"), std::string::npos) << checked.error();

    // The same empty set is enough for a command that takes no state, so the refusal above depends
    // on what the command declares.
    auto without_state = argument_reader::check_arguments(spec("open_path"), Json({{"path", "/a"}}), none);
    EXPECT_TRUE(without_state) << without_state.error();
}

} // namespace
