// The two public forms of a skill error: the capacity error rewritten to name the skill, the Gateway's reference
// diagnostic republished only when every name in it is safe to show, and both as the frame router words the
// Gateway's failure replies with the handlers the set-up installs.
#include "template_package_broker/skills/skill_capacity.h"
#include "template_package_broker/skills/skill_reference.h"
#include "template_package_broker/skills/skill_verification.h"

#include "gateway/runtime/reply_resolution.h"
#include "support/str_cat.h"

#include <gtest/gtest.h>

namespace skill_errors_test {

namespace broker = template_package_broker;

// Capacity errors and reference diagnostics carry this same code, so the code alone does not tell
// them apart; the shape of the details does.
constexpr std::string_view CODE = "agent-core.template_dependencies.skill_resources_invalid";

// Takes the numbers as text so that rows can hold malformed ones, such as "+2048", "2048 " or a
// value beyond 64 bits.
std::string text_form(std::string_view object, std::string_view actual, std::string_view limit)
{
    return str_cat(CODE, ":", object, ":", actual, ":", limit);
}

// Builds the expected public form with its keys in alphabetical order and the numbers repeated in
// the message, which ends in ":fileCount:2048:2047" for a count of 2048 against 2047. The name is
// inserted without JSON escaping, so pass only names that need none.
std::string public_capacity(std::string_view object, std::uint64_t actual, std::uint64_t limit, std::string_view name)
{
    return str_cat(R"({"code":")", CODE, R"(","details":{"actual":)", actual, R"(,"displayName":")", name,
        R"(","limit":)", limit, R"(,"object":")", object, R"("},"message":")", CODE, ":", object, ":", actual, ":",
        limit, R"("})");
}

// Repeats a whole string rather than a single char, which is needed for characters that take
// several UTF-8 bytes.
std::string repeated(std::string_view piece, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// A JSON capacity error padded with spaces before its closing brace to exactly `size` bytes.
std::string json_capacity_of_size(std::size_t size)
{
    // The text is complete except for the outer closing brace. It has 122 bytes, so a size of 8192
    // gets 8069 spaces and the brace. The size must be larger than the text, or the unsigned
    // subtraction wraps around.
    auto text = str_cat(R"({"code":")", CODE, R"(","details":{"object":"fileBytes","actual":12,"limit":10})");
    return text + std::string(size - text.size() - 1, ' ') + "}";
}

TEST(SkillCapacityErrors, TheTextFormIsPlainDecimal)
{
    EXPECT_EQ(broker::skill_capacity_error("fileBytes", 12'000'000, 10'485'760),
        str_cat(CODE, ":fileBytes:12000000:10485760"));
    // The formatter does not check that the actual value exceeds the limit, and it prints the
    // largest 64-bit value unsigned. Whether the numbers describe a real excess is judged only
    // when the skill's name is added.
    EXPECT_EQ(broker::skill_capacity_error("maxDepth", 0, UINT64_MAX), str_cat(CODE, ":maxDepth:0:18446744073709551615"));
}

// A name is trimmed, including the ideographic space U+3000, and must then have 1 to 120
// characters without separators, controls or the listed invisible marks. In the text form each
// number may have a leading plus, which the public form drops, and the actual value must exceed
// the limit.
TEST(SkillCapacityErrors, RewritesOnlyWellFormedExcessesWithAnAcceptableName)
{
    auto const base = text_form("fileCount", "2048", "2047");
    auto const named = public_capacity("fileCount", 2048, 2047, "My Skill");
    // This letter is one Unicode scalar but two bytes. The accepted row of 120 is thus 240 bytes
    // long, which shows that the name limit counts scalars and not bytes.
    auto const e_acute = std::string("\xC3\xA9");
    struct Row {
        char const* name;
        std::string error;
        std::string label;
        std::string expected; // empty: the error comes back unchanged
    };
    // Numbers stop at 2^53 - 1, the last of the integers that a double holds without gaps,
    // although the parser could take larger 64-bit values. The JSON form is read up to 8192 bytes
    // inclusive; it is refused for a fraction such as 12.0, a negative number, a repeated key or
    // another code. When it is accepted, the public form is built anew from object, actual and
    // limit, so an old message, an old displayName or a path does not get through.
    std::vector<Row> const rows {
        { "plain", base, "My Skill", named },
        { "trimmed name", base, " \t My Skill\u3000", named },
        { "blank name", base, " \u3000 ", "" },
        { "120 scalars", base, repeated(e_acute, 120), public_capacity("fileCount", 2048, 2047, repeated(e_acute, 120)) },
        { "121 scalars", base, repeated(e_acute, 121), "" },
        { "slash", base, "a/b", "" },
        { "colon", base, "a:b", "" },
        { "backslash", base, "a\\b", "" },
        { "zero-width space", base, "a\u200Bb", "" },
        { "right-to-left override", base, "a\u202Eb", "" },
        { "isolate", base, "a\u2066b", "" },
        { "byte-order mark", base, "a\uFEFFb", "" },
        { "control", base, "a\x01" "b", "" },
        { "word joiner is fine here", base, "a\u2060b", public_capacity("fileCount", 2048, 2047, "a\u2060b") },
        { "leading plus", text_form("fileCount", "+2048", "2047"), "My Skill", named },
        { "minus", text_form("fileCount", "-2048", "2047"), "My Skill", "" },
        { "trailing space", text_form("fileCount", "2048 ", "2047"), "My Skill", "" },
        { "plus alone", text_form("fileCount", "+", "2047"), "My Skill", "" },
        { "fourth part", text_form("fileCount", "2048", "2047") + ":1", "My Skill", "" },
        { "two parts", str_cat(CODE, ":fileCount:2048"), "My Skill", "" },
        { "overflow", text_form("fileBytes", "18446744073709551616", "1"), "My Skill", "" },
        { "actual equals limit", text_form("fileCount", "2047", "2047"), "My Skill", "" },
        { "actual below limit", text_form("fileCount", "2046", "2047"), "My Skill", "" },
        { "unknown object", text_form("fileSize", "2048", "2047"), "My Skill", "" },
        { "compressedBytes", text_form("compressedBytes", "9", "8"), "S", public_capacity("compressedBytes", 9, 8, "S") },
        { "2^53 - 1", text_form("extractedBytes", "9007199254740991", "1"), "S",
            public_capacity("extractedBytes", 9'007'199'254'740'991, 1, "S") },
        { "2^53", text_form("extractedBytes", "9007199254740992", "1"), "S", "" },
        { "json of 8192 bytes", json_capacity_of_size(8'192), "S", public_capacity("fileBytes", 12, 10, "S") },
        { "json of 8193 bytes", json_capacity_of_size(8'193), "S", "" },
        { "json: extra keys and message dropped",
            str_cat(R"({"code":")", CODE,
                R"(","message":"old","trace":1,"details":{"object":"fileBytes","actual":12,"limit":10,"displayName":"x","path":"/etc"}})"),
            "S", public_capacity("fileBytes", 12, 10, "S") },
        { "json: fraction", str_cat(R"({"code":")", CODE, R"(","details":{"object":"fileBytes","actual":12.0,"limit":10}})"),
            "S", "" },
        { "json: negative limit",
            str_cat(R"({"code":")", CODE, R"(","details":{"object":"fileBytes","actual":12,"limit":-1}})"), "S", "" },
        { "json: other code", R"({"code":"template.package.file_count_exceeded","details":{"object":"fileCount","actual":12,"limit":10}})",
            "S", "" },
        { "json: repeated key", str_cat(R"({"code":")", CODE, R"(","code":")", CODE,
            R"(","details":{"object":"fileBytes","actual":12,"limit":10}})"), "S", "" },
        { "another error", "template.package.stage_failed", "S", "" },
        { "code without a colon", std::string(CODE), "S", "" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // An unsuitable error is no failure for the function: it returns its input untouched, so
        // an empty expectation is replaced by the row's own error text.
        auto const expected = row.expected.empty() ? row.error : row.expected;
        EXPECT_EQ(broker::skills::capacity::with_skill_name(row.error, row.label), expected);
    }
}

// Holds all five keys a diagnostic may have, with values that are publishable. The rows below
// change one key at a time, so a refusal can be traced to that key.
Json full_diagnostic()
{
    return Json { { "kind", "skill_reference" }, { "reason", "missing_resource" }, { "sourcePath", "SKILL.md" },
        { "displayName", "My Skill" }, { "resourceName", "ref.md" } };
}

// A discarded value removes the key, while null is stored as a real value. This keeps "key
// missing" and "key present but null" apart as separate cases.
Json diagnostic_with(std::string const& key, Json value)
{
    auto diagnostic = full_diagnostic();
    if (value.is_discarded())
        diagnostic.erase(key);
    else
        diagnostic[key] = std::move(value);
    return diagnostic;
}

TEST(SkillReferenceErrors, OnlyASafeDiagnosticOfTheSkillsOwnFileIsPublished)
{
    // Converts to a discarded Json value when passed to diagnostic_with, which then erases the
    // key.
    auto const gone = Json::value_t::discarded;
    // The keys are in alphabetical order here, unlike in full_diagnostic, because the published
    // text does not depend on the order in which the diagnostic was filled.
    std::string const full = str_cat(R"({"code":")", CODE,
        R"(","details":{"displayName":"My Skill","kind":"skill_reference","reason":"missing_resource","resourceName":"ref.md","sourcePath":"SKILL.md"}})");
    struct Row {
        char const* name;
        std::string code;
        Json details;
        std::optional<std::string> expected;
    };
    // The source path must be exactly "SKILL.md", with no folder, "./" or other case. Both names
    // are optional: a null displayName counts as left out, but a key outside the five refuses the
    // diagnostic even when its value is null. A resource name must be a plain file name, so
    // separators, a colon, outer spaces, "." and ".." are refused. One bad field withholds the
    // whole diagnostic; it is not published with that field removed.
    std::vector<Row> const rows {
        { "full", std::string(CODE), full_diagnostic(), full },
        { "optional names left out",
            std::string(CODE), Json { { "kind", "skill_reference" }, { "reason", "absolute_path" }, { "sourcePath", "SKILL.md" },
                { "displayName", nullptr } },
            str_cat(R"({"code":")", CODE, R"(","details":{"kind":"skill_reference","reason":"absolute_path","sourcePath":"SKILL.md"}})") },
        { "every reason", std::string(CODE), diagnostic_with("reason", "outside_package"),
            str_cat(R"({"code":")", CODE, R"(","details":{"displayName":"My Skill","kind":"skill_reference","reason":"outside_package","resourceName":"ref.md","sourcePath":"SKILL.md"}})") },
        { "lower-case source", std::string(CODE), diagnostic_with("sourcePath", "skill.md"), std::nullopt },
        { "source in a folder", std::string(CODE), diagnostic_with("sourcePath", "docs/SKILL.md"), std::nullopt },
        { "dot-slash source", std::string(CODE), diagnostic_with("sourcePath", "./SKILL.md"), std::nullopt },
        { "sixth key", std::string(CODE), diagnostic_with("line", nullptr), std::nullopt },
        { "resource with slash", std::string(CODE), diagnostic_with("resourceName", "a/b"), std::nullopt },
        { "resource with backslash", std::string(CODE), diagnostic_with("resourceName", "a\\b"), std::nullopt },
        { "resource with drive colon", std::string(CODE), diagnostic_with("resourceName", "C:"), std::nullopt },
        { "resource with trailing space", std::string(CODE), diagnostic_with("resourceName", "ref.md "), std::nullopt },
        { "resource dot", std::string(CODE), diagnostic_with("resourceName", "."), std::nullopt },
        { "resource dot-dot", std::string(CODE), diagnostic_with("resourceName", ".."), std::nullopt },
        { "name with word joiner", std::string(CODE), diagnostic_with("displayName", "My\u2060Skill"), std::nullopt },
        { "name of 120", std::string(CODE), diagnostic_with("displayName", std::string(120, 'n')),
            str_cat(R"({"code":")", CODE, R"(","details":{"displayName":")", std::string(120, 'n'),
                R"(","kind":"skill_reference","reason":"missing_resource","resourceName":"ref.md","sourcePath":"SKILL.md"}})") },
        { "name of 121", std::string(CODE), diagnostic_with("displayName", std::string(121, 'n')), std::nullopt },
        { "empty name", std::string(CODE), diagnostic_with("displayName", ""), std::nullopt },
        { "capital reason", std::string(CODE), diagnostic_with("reason", "Missing_Resource"), std::nullopt },
        { "other kind", std::string(CODE), diagnostic_with("kind", "skill"), std::nullopt },
        { "no reason", std::string(CODE), diagnostic_with("reason", gone), std::nullopt },
        { "numeric source", std::string(CODE), diagnostic_with("sourcePath", 1), std::nullopt },
        { "numeric name", std::string(CODE), diagnostic_with("displayName", 1), std::nullopt },
        { "not an object", std::string(CODE), Json(nullptr), std::nullopt },
        { "other code", "template.skill.resources_invalid", full_diagnostic(), std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The result is an optional, so a refusal is expected as nullopt and cannot be mistaken
        // for an empty text.
        EXPECT_EQ(broker::skills::skill_reference::public_error(row.code, row.details), row.expected);
    }
}

TEST(SkillReferenceErrors, ARecognisedErrorIsOneThatWouldBePublishedAgain)
{
    // The dereference relies on the full diagnostic being publishable, which the previous test
    // checks.
    auto const published = *broker::skills::skill_reference::public_error(CODE, full_diagnostic());
    // Spaces after a JSON document leave it valid, so the padded texts differ only in length and
    // the 8192-byte bound alone decides. The size must not be below that of the published text.
    auto const padded_to = [&](std::size_t size) { return published + std::string(size - published.size(), ' '); };
    struct Row {
        char const* name;
        std::string text;
        bool expected;
    };
    // Recognition needs more than the right code: the capacity form carries it too and is refused.
    // The details must pass the same checks as on first publication, so well-formed JSON with the
    // resource name "../x" is not recognised, nor is an object with a repeated key.
    std::vector<Row> const rows {
        { "published", published, true },
        { "padded to 8192", padded_to(8'192), true },
        { "padded to 8193", padded_to(8'193), false },
        { "plain code", "template.skill.resources_invalid", false },
        { "capacity form", public_capacity("fileCount", 2048, 2047, "S"), false },
        { "no details", str_cat(R"({"code":")", CODE, R"("})"), false },
        { "code not a string", R"({"code":1,"details":{}})", false },
        { "repeated key", str_cat(R"({"code":")", CODE, R"(","code":")", CODE, R"(","details":)",
            full_diagnostic().dump(), "}"), false },
        { "unsafe details", str_cat(R"({"code":")", CODE, R"(","details":)",
            diagnostic_with("resourceName", "../x").dump(), "}"), false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(broker::skills::skill_reference::is_reference_error(row.text), row.expected);
    }
}

// What a waiter gets from a failure reply, with the handlers the application installs.
TEST(SkillReferenceErrors, TheRouterWordsGatewayFailuresWithTheSkillHandlers)
{
    gateway_runtime::GatewayControlHandlers handlers;
    // The handlers have to be installed before a frame is resolved, since the router calls them to
    // word the failure.
    broker::install_skill_control_handlers(handlers);
    // Wraps an error in a failed maintenance reply and returns the text a waiter would see, so
    // that each check differs only in the error object.
    auto const outcome = [&](Json error) {
        Json const frame { { "type", "control" }, { "name", "template.maintenance.result" }, { "requestId", "r" },
            { "ok", false }, { "error", std::move(error) } };
        auto const result = gateway_runtime::maintenance_result_outcome(frame, handlers);
        return result ? std::string("ok") : result.error();
    };
    // The name comes from the reply's own details and is trimmed from " My Skill " to "My Skill".
    // The message is then the colon-separated form instead of the router's sentence.
    EXPECT_EQ(outcome({ { "code", CODE },
                  { "details", { { "object", "fileCount" }, { "actual", 2048 }, { "limit", 2047 }, { "displayName", " My Skill " } } } }),
        str_cat(R"({"code":")", CODE, R"(","details":{"actual":2048,"displayName":"My Skill","limit":2047,"object":"fileCount"},)",
            R"("message":")", CODE, R"(:fileCount:2048:2047"})"));
    // The router must hand on exactly the text that the direct call produces, with nothing wrapped
    // around it.
    EXPECT_EQ(outcome({ { "code", CODE }, { "details", full_diagnostic() } }),
        *broker::skills::skill_reference::public_error(CODE, full_diagnostic()));
    // When the diagnostic is refused, the waiter gets the bare code, and none of the rejected
    // details leak into the text.
    EXPECT_EQ(outcome({ { "code", CODE }, { "details", diagnostic_with("sourcePath", "./SKILL.md") } }), CODE);
    // The word joiner U+2060 is refused in a reference diagnostic, although the capacity rewrite
    // accepts it in a name. The two name rules are not interchangeable.
    EXPECT_EQ(outcome({ { "code", CODE }, { "details", diagnostic_with("displayName", "a\u2060b") } }), CODE);
    // A capacity reply without a usable name keeps the router's own wording.
    EXPECT_EQ(outcome({ { "code", CODE }, { "details", { { "object", "fileCount" }, { "actual", 3 }, { "limit", 2 } } } }),
        str_cat(R"({"code":")", CODE,
            R"(","details":{"actual":3,"limit":2,"object":"fileCount"},"message":"Template resource fileCount: actual 3, limit 2."})"));
}

} // namespace skill_errors_test
