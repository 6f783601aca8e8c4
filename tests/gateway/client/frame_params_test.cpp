/*
 * Pins down the small helpers that copy optional values into a params object or check required
 * ones. Text helpers trim Unicode white space and treat what is then empty as missing, while the
 * JSON value helpers leave content alone. The insert and copy helpers change a target object
 * passed in, so tests start from a known target and look at what remains.
 */
#include "gateway/client/frame_params.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace gateway_client;

TEST(InsertOptionalString, WritesTheTrimmedTextOnlyWhenNotBlank)
{
    struct Row {
        char const* name;
        std::optional<std::string> value;
        char const* expected;
    };
    // The last row writes the zero-width space as a JSON escape, which the parser turns into the
    // same character as in the input, so the comparison is between values and not spellings.
    Row const rows[] = {
        { "absent", std::nullopt, "{}" },
        { "empty", "", "{}" },
        { "ascii blanks", " \t\n\v\f\r ", "{}" },
        { "every unicode white space",
          "\u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029\u202F"
          "\u205F\u3000",
          "{}" },
        { "padded", "  a b  ", R"({"k":"a b"})" },
        { "no-break space padding", "\u00A0x\u3000", R"({"k":"x"})" },
        // A zero-width space is not white space, so it stays.
        { "zero width space kept", "\u200Bx", R"({"k":"\u200bx"})" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        Json target = Json::object();
        insert_optional_string(target, "k", row.value);
        EXPECT_EQ(target, Json::parse(row.expected));
    }
}

TEST(InsertOptionalString, ReplacesAnEarlierValueButABlankOneLeavesIt)
{
    Json target = { { "k", "old" } };
    insert_optional_string(target, "k", " new ");
    EXPECT_EQ(target.at("k"), "new");
    // A blank value means "nothing to write", not "clear the key", so a caller cannot use it to
    // remove an earlier entry.
    insert_optional_string(target, "k", "   ");
    EXPECT_EQ(target.at("k"), "new");
}

TEST(InsertOptionalValue, DropsAbsentAndNullButKeepsFalsyValues)
{
    struct Row {
        char const* name;
        // The optional separates an absent value from a present JSON null; both must leave the
        // target empty.
        std::optional<Json> value;
        char const* expected;
    };
    // The string row holds two spaces and expects two spaces back, so this helper does not trim as
    // the string one does.
    Row const rows[] = {
        { "absent", std::nullopt, "{}" },
        { "null", Json(nullptr), "{}" },
        { "false", Json(false), R"({"k":false})" },
        { "zero", Json(0), R"({"k":0})" },
        { "empty string untouched", Json("  "), R"({"k":"  "})" },
        { "empty array", Json::array(), R"({"k":[]})" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        Json target = Json::object();
        insert_optional_value(target, "k", row.value);
        EXPECT_EQ(target, Json::parse(row.expected));
    }
}

TEST(NormalizeRequiredString, AnswersTheTrimmedTextOrTheLabelledRefusal)
{
    struct Row {
        char const* name;
        std::optional<std::string> value;
        std::optional<std::string> text;
        std::optional<std::string> error;
    };
    Row const rows[] = {
        { "three spaces", "   ", std::nullopt, "config.set key must be a non-empty string" },
        { "absent", std::nullopt, std::nullopt, "config.set key must be a non-empty string" },
        { "empty", "", std::nullopt, "config.set key must be a non-empty string" },
        { "ideographic space only", "\u3000", std::nullopt, "config.set key must be a non-empty string" },
        { "padded", " model ", "model", std::nullopt },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        // The first argument is a label that becomes the start of the refusal, as in "config.set
        // key" followed by "must be a non-empty string".
        auto const result = normalize_required_string("config.set key", row.value);
        if (row.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *row.error);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, *row.text);
    }
}

TEST(CopyObjectField, CopiesOnlyObjects)
{
    Json const source = Json::parse(R"({"obj":{"a":{"b":1}},"empty":{},"str":"x","arr":[1]})");
    struct Row {
        char const* key;
        bool copied;
    };
    Row const rows[] = { { "obj", true }, { "empty", true }, { "str", false }, { "arr", false }, { "missing", false } };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.key);
        // The key already holds "before", so a refused copy can be told apart from one that erases
        // or nulls the old entry.
        Json target = { { row.key, "before" } };
        EXPECT_EQ(copy_object_field(target, source, row.key), row.copied);
        // The source is read only for copied rows; at() would throw for "missing".
        EXPECT_EQ(target.at(row.key), row.copied ? source.at(row.key) : Json("before"));
    }
}

TEST(CopyObjectField, MakesADeepCopy)
{
    Json source = Json::parse(R"({"obj":{"a":{"b":1}}})");
    Json target = Json::object();
    ASSERT_TRUE(copy_object_field(target, source, "obj"));
    // Changing the source after the copy shows that the nested objects are not shared: the target
    // still holds 1.
    source["obj"]["a"]["b"] = 2;
    EXPECT_EQ(target.at("obj").at("a").at("b"), 1);
}

TEST(TrimmedNonBlankStrings, TrimsDropsBlanksAndKeepsOrderAndRepeats)
{
    // An absent list gives an empty array, not null.
    EXPECT_EQ(trimmed_non_blank_strings(std::nullopt), Json::array());
    EXPECT_EQ(trimmed_non_blank_strings(std::vector<std::string> { " b ", "", "\u3000", "a", "b" }),
              Json::parse(R"(["b","a","b"])"));
}

} // namespace
