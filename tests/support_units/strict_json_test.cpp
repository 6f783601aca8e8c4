/*
 * Pins down several ways of reading JSON that differ in what they refuse. The strict reader takes
 * a depth limit and refuses repeated keys, its shallow form keeps the top of a value that is too
 * deep, and the outside reader follows the JSON library except for its depth limit and NUL bytes.
 * On top of parsed values come typed number and record readers, whose exact error texts are
 * checked. The located reader also remembers line positions and repeated keys. Most tests are
 * tables of rows, where an empty error means the text must be accepted.
 */
#include "support/strict_json.h"
#include "support/strict_json_located.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace {

using strict_json::ReadError;

// Two levels give [[]]. Zero levels give an empty text, which is not JSON.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Two levels give {"a":{"a":1}}; the innermost 1 is a scalar and adds no level.
std::string nested_objects(std::size_t levels)
{
    std::string text;
    for (std::size_t level = 0; level < levels; ++level)
        text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
}

TEST(StrictJson, ReadsOneValueAndRefusesWhatALooseReaderLetsThrough)
{
    struct Row {
        char const* name;
        std::string text;
        // Counts open arrays and objects, so a lone scalar fits a limit of 0 and
        // {"a":[1,{"b":null}]} needs 3.
        std::size_t max_depth;
        std::optional<ReadError> error; // nothing: accepted
    };
    // The rows also fix which error wins. With limit 2, [[[1]] is too deep at its third bracket
    // but still Malformed, because the syntax is checked to the end. Between a repeated key and
    // excess depth, the one met first in the text is reported. Texts with a NUL are built with an
    // explicit length, since a plain literal would end at the NUL.
    Row const rows[] = {
        { "object", R"({"a":[1,{"b":null}]})", 3, std::nullopt },
        { "white_space_around", " \t\r\n{}\n ", 1, std::nullopt },
        { "scalar_at_depth_zero", "\"x\"", 0, std::nullopt },
        { "byte_order_mark", "\xEF\xBB\xBF{}", 8, ReadError::ByteOrderMark },
        { "byte_order_mark_after_space", " \xEF\xBB\xBF{}", 8, ReadError::Malformed },
        { "duplicate_key", R"({"a":1,"a":1})", 8, ReadError::DuplicateKey },
        { "nested_duplicate_key", R"([{"x":{"k":1,"k":2}}])", 8, ReadError::DuplicateKey },
        { "same_key_in_sibling_objects", R"([{"k":1},{"k":2}])", 8, std::nullopt },
        { "trailing_value", "{} {}", 8, ReadError::Malformed },
        { "trailing_text", "[1]x", 8, ReadError::Malformed },
        // The JSON library itself stops at a NUL as at the end of the input.
        { "nul_after_a_value", std::string("123\0garbage", 11), 8, ReadError::Malformed },
        { "nul_between_values", std::string("{\"a\":1}\0{\"a\":2}", 15), 8, ReadError::Malformed },
        { "nul_at_the_end", std::string("[1]\0", 4), 8, ReadError::Malformed },
        { "empty", "", 8, ReadError::Malformed },
        { "at_the_limit", nested_arrays(128), 128, std::nullopt },
        { "one_past_the_limit", nested_arrays(129), 128, ReadError::TooDeep },
        { "objects_count_as_levels", R"({"a":{"b":{}}})", 2, ReadError::TooDeep },
        { "very_deep", nested_arrays(100000), 128, ReadError::TooDeep },
        { "too_deep_then_cut_short", "[[[1]]", 2, ReadError::Malformed },
        { "repeated_key_before_a_level_too_deep", R"({"k":1,"k":[[1]]})", 2, ReadError::DuplicateKey },
        { "repeated_key_after_a_level_too_deep", R"({"d":[[1]],"k":1,"k":2})", 2, ReadError::TooDeep },
        { "escapes_and_numbers",
            R"(["a\"\\\u00e9\ud83d\ude00\n", -0, 18446744073709551615, -9223372036854775808, 1.5e3, {"":{}}])", 3,
            std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const parsed = strict_json::parse(row.text, row.max_depth);
        // The shallow form builds its value its own way and must agree, keeping only what is too deep.
        auto const shallow = strict_json::parse_shallow(row.text, row.max_depth);
        // Full and shallow reads must agree in three ways: an accepted text gives the same value,
        // TooDeep turns into a success with the flag set, and any other error is the same in both.
        if (parsed)
            EXPECT_TRUE(shallow && !shallow->too_deep && shallow->value == *parsed);
        else if (parsed.error() == ReadError::TooDeep)
            EXPECT_TRUE(shallow && shallow->too_deep);
        else
            EXPECT_TRUE(!shallow && shallow.error() == parsed.error());
        if (!row.error) {
            ASSERT_TRUE(parsed) << strict_json::describe(parsed.error());
            // The library's own parse is the reference for the value, which works only because
            // this row is known to be accepted.
            EXPECT_EQ(*parsed, Json::parse(row.text));
            continue;
        }
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), *row.error);
    }
}

TEST(StrictJson, AShallowReadKeepsTheTopOfAValueNestedTooDeep)
{
    // The object is level 1 and the outer array level 2, so the array inside it is dropped and
    // "deep" becomes []. Reading goes on afterwards, which is why "after" is still there.
    auto const read = strict_json::parse_shallow(R"({"id":4,"deep":[[[1]]],"after":true})", 2);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->too_deep);
    EXPECT_EQ(read->value["id"], 4);
    EXPECT_EQ(read->value["deep"], Json::array()) << "level 2 is kept, level 3 left out";
    EXPECT_EQ(read->value["after"], true);
    // This text ends after a comma with the object still open, so it fails although the shallow
    // form forgives its depth.
    EXPECT_FALSE(strict_json::parse_shallow(R"({"deep":[[[1]]],)", 2)) << "the syntax is still checked";
}

TEST(StrictJsonOutside, BoundsNestingAndRefusesNulButReadsAsTheLibraryDoes)
{
    struct Row {
        char const* name;
        std::string text;
        std::optional<ReadError> error; // nothing: accepted
        // Compared as a prefix, so rows need not repeat the library's full wording. Accepted rows
        // leave it empty and never reach the comparison.
        char const* message = "";       // the start of the error's message
    };
    // Unlike the strict reader, this one reports depth even when the text is also cut short, as
    // with 200000 opening brackets. A repeated key and a leading byte-order mark are accepted as
    // the library accepts them, while a number too large for a double counts as Malformed.
    Row const rows[] = {
        { "at_the_limit", nested_arrays(512), std::nullopt },
        { "one_past_the_limit", nested_arrays(513), ReadError::TooDeep, "nested deeper than 512 levels" },
        { "objects_too_deep", nested_objects(600), ReadError::TooDeep, "nested deeper than 512 levels" },
        { "very_deep", nested_arrays(200000), ReadError::TooDeep, "nested deeper than 512 levels" },
        { "very_deep_and_cut_short", std::string(200000, '['), ReadError::TooDeep, "nested deeper" },
        { "nul_after_a_value", std::string("{\"a\":1}\0garbage", 15), ReadError::Malformed, "a NUL byte" },
        { "trailing_value", "{} {}", ReadError::Malformed, "[json.exception.parse_error.101] parse error at line 1" },
        { "empty", "", ReadError::Malformed, "[json.exception.parse_error.101]" },
        { "number_past_the_doubles", "[1e400]", ReadError::Malformed, "[json.exception.out_of_range.406]" },
        { "repeated_key_keeps_the_last", R"({"a":1,"a":2})", std::nullopt },
        { "byte_order_mark_skipped", "\xEF\xBB\xBF[1]", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const parsed = strict_json::parse_outside(row.text);
        auto const ordered = strict_json::parse_outside_ordered(row.text);
        // Must hold before the loop goes on, because the last check of a refused row reads the
        // error of the ordered result too.
        ASSERT_EQ(parsed.has_value(), ordered.has_value());
        if (!row.error) {
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(*parsed, Json::parse(row.text));
            continue;
        }
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().reason, *row.error);
        EXPECT_TRUE(parsed.error().message.starts_with(row.message)) << parsed.error().message;
        EXPECT_EQ(ordered.error().message, parsed.error().message);
    }
    // The keys are deliberately out of alphabetical order, since a sorting object would write "a"
    // first.
    auto const ordered = strict_json::parse_outside_ordered(R"({"b":1,"a":2})");
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})") << "the text's key order is kept";
}

TEST(StrictJsonValues, IntegersStayIntegersAndNarrowTypesKeepTheirRange)
{
    struct Row {
        char const* text;
        // Nothing means the reader must refuse the value.
        std::optional<std::uint64_t> u64;
        std::optional<std::uint8_t> u8;
    };
    // The kind of number counts, not only its value: -0 is refused although it equals 0, and 2.0
    // and 1e2 are refused although they are whole. 255 and 256 sit on either side of the u8 limit.
    Row const rows[] = {
        { "0", 0, 0 },
        { "255", 255, 255 },
        { "256", 256, std::nullopt },
        { "18446744073709551615", 18446744073709551615u, std::nullopt },
        { "-0", std::nullopt, std::nullopt },
        { "-1", std::nullopt, std::nullopt },
        { "2.0", std::nullopt, std::nullopt },
        { "1e2", std::nullopt, std::nullopt },
        { "\"7\"", std::nullopt, std::nullopt },
        { "true", std::nullopt, std::nullopt },
        { "null", std::nullopt, std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        Json const value = Json::parse(row.text);
        auto const u64 = strict_json::read_u64(value);
        auto const u8 = strict_json::read_u8(value);
        // Drops the error text so that both sides compare as optionals.
        EXPECT_EQ(u64 ? std::optional(*u64) : std::nullopt, row.u64);
        EXPECT_EQ(u8 ? std::optional(*u8) : std::nullopt, row.u8);
    }
    // An integer out of range is an invalid value, while a number of the wrong kind is an invalid
    // type.
    EXPECT_EQ(strict_json::read_u8(Json::parse("256")).error(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(strict_json::read_u64(Json::parse("2.0")).error(), "invalid type: floating point `2.0`, expected u64");
}

// The order matters: when a record is written as an array, its elements are matched to these names
// by position, so ["ok",3,"n"] gives status, number, note.
constexpr std::array<std::string_view, 3> VERSION_FIELDS = { "status", "number", "note" };

struct VersionRecord {
    std::string status;
    // Empty only when the field was absent, as a null is refused. An empty note can mean either
    // absent or null.
    std::optional<std::uint64_t> number;
    std::optional<std::string> note;
};

// A record with one required text and two optional fields: `number` refuses a present null, `note` takes it as
// absent (as for records whose writer puts null for an absent value).
std::expected<VersionRecord, std::string> read_version(Json const& value, strict_json::RecordShape shape)
{
    // Opening comes first because the field readers work on the opened record. Each step returns
    // at its first error, so later fields are not looked at.
    auto record = strict_json::Record::open(value, VERSION_FIELDS, shape);
    if (!record)
        return std::unexpected(record.error());
    auto status = strict_json::required_field<std::string>(*record, "status", strict_json::read_text);
    if (!status)
        return std::unexpected(status.error());
    // A present null is handed on to read_u64, which gives "invalid type: null, expected u64".
    auto number = strict_json::optional_field<std::uint64_t>(*record, "number", strict_json::read_u64);
    if (!number)
        return std::unexpected(number.error());
    auto note = strict_json::nullable_field<std::string>(*record, "note", strict_json::read_text);
    if (!note)
        return std::unexpected(note.error());
    // number and note are optionals inside a result. One dereference removes the error layer and
    // leaves the optional, so an absent field stays empty.
    return VersionRecord { *status, *number, *note };
}

TEST(StrictJsonRecords, KeepAbsentApartFromNullAndRefuseUnknownKeys)
{
    using strict_json::RecordShape;
    struct Row {
        char const* text;
        RecordShape shape;
        std::optional<std::string> error; // nothing: read
    };
    // The array form needs all three elements: ["ok",3] is refused for its length, although an
    // object may leave out the note. In ["ok",null,null] the number is what fails, since the note
    // would take its null.
    Row const rows[] = {
        { R"({"status":"ok"})", RecordShape::Object, std::nullopt },
        { R"({"status":"ok","number":3,"note":null})", RecordShape::Object, std::nullopt },
        { R"({"status":"ok","number":null})", RecordShape::Object, "invalid type: null, expected u64" },
        { R"({"status":"ok","extra":1})", RecordShape::Object, "unknown field `extra`" },
        { R"({"number":3})", RecordShape::Object, "missing field `status`" },
        { R"(["ok",3,"n"])", RecordShape::ObjectOrArray, std::nullopt },
        { R"(["ok",3,"n"])", RecordShape::Object, "invalid type: sequence, expected a record" },
        { R"(["ok",3])", RecordShape::ObjectOrArray, "invalid length 2, expected 3 elements" },
        { R"(["ok",null,null])", RecordShape::ObjectOrArray, "invalid type: null, expected u64" },
        { R"("ok")", RecordShape::ObjectOrArray, "invalid type: string \"ok\", expected a record" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto const read = read_version(Json::parse(row.text), row.shape);
        if (row.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *row.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->status, "ok");
    }
    // The table checks only the status of accepted rows, so this confirms that the other two
    // positions reach the right fields.
    auto const full = read_version(Json::parse(R"(["ok",3,"n"])"), RecordShape::ObjectOrArray);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->number, 3u);
    EXPECT_EQ(full->note, "n");
}

} // namespace

namespace {

TEST(StrictJsonLocated, KeepsWhereValuesEndAndWhichKeysRepeat)
{
    // The second "a" and "b/c" both stand on the third line of this text, so the positions below
    // refer to the repeat and not to the first "a".
    auto const read = strict_json::parse_located("{\n  \"a\": [1, \"x\"],\n  \"a\": true, \"b/c\": null\n}", 8);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->value()["a"], true) << "the later value of a repeated key stays";
    // The empty pointer names the root object.
    auto const repeats = read->repeated_keys("");
    ASSERT_EQ(repeats.size(), 1u);
    EXPECT_EQ(repeats[0].key, "a");
    EXPECT_EQ(repeats[0].position.line, 3u);
    // A slash inside a key has to be escaped in a JSON pointer, so the key b/c is found under
    // /b~1c.
    EXPECT_EQ(read->position_of(strict_json::child_pointer("", "b/c")).line, 3u);
    EXPECT_NE(read->find("/b~1c"), nullptr);

    struct Row {
        std::string text;
        char const* error;
    };
    Row const rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {std::string("{}\0x", 4), "trailing characters at line 1 column 3"},
        {std::string("{\"a\":1}\n\0{\"a\":2}", 16), "trailing characters at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "begins with a byte-order mark at line 1 column 0"},
        {"{}\n x", "trailing characters at line 2 column 2"},
        {"[[[1]]]", "recursion limit exceeded at line 1 column 3"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto const refused = strict_json::parse_located(row.text, 2);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), row.error);
    }
}

} // namespace
