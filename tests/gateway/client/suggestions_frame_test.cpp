/*
 * Checks the workspace.suggestions.generate frame, whose builder returns either the frame or an
 * error text. Both tests fill an Args with the few values that matter to a row and pass it through
 * build. One compares the resulting params; the other compares the error, with rows that break two
 * rules at once to fix which check comes first.
 */
#include "gateway/client/suggestions_frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using gateway_client::build_workspace_suggestions_generate_frame;
using std::nullopt;

// The defaults form a valid request, so a row names just what it varies. Designated initialisers
// must follow declaration order, so moving a field breaks rows that set several.
struct Args {
    std::optional<std::string> workspace { nullopt };
    // The default is not a JSON object, which is why rows that leave it alone expect
    // "profession":{}.
    Json profession { nullptr };
    std::optional<std::string> lang { "en" };
    std::uint32_t count { 3 };
    std::optional<std::string> request_id { "r" };
    bool force { false };
    std::optional<std::string> mode { nullopt };
    std::optional<std::string> session_id { nullopt };
};

// Keeps the long positional argument list in one place and fixes the command id to "c".
std::expected<Json, std::string> build(Args const& args)
{
    return build_workspace_suggestions_generate_frame(args.workspace, args.profession, args.lang, args.count,
                                                      args.request_id, args.force, args.mode, args.session_id, "c");
}

TEST(WorkspaceSuggestionsFrame, Parameters)
{
    struct Row {
        char const* name;
        Args args;
        char const* params;
    };
    // An absent or blank mode becomes "cowork", whereas an absent workspace or session id is left
    // out altogether. A count of 1 and a count of 6 cover both ends of the accepted range.
    Row const rows[] = {
        { "defaults", {},
          R"({"count":3,"force":false,"lang":"en","mode":"cowork","profession":{},"requestId":"r"})" },
        { "everything trimmed",
          { .workspace = " /w ", .profession = Json::parse(R"({"role":"dev"})"), .lang = " zh ", .count = 6,
            .request_id = " r ", .force = true, .mode = " code ", .session_id = " s " },
          R"({"count":6,"force":true,"lang":"zh","mode":"code","profession":{"role":"dev"},"requestId":"r",)"
          R"("sessionId":"s","workspace":"/w"})" },
        { "profession of another type becomes an empty object",
          { .profession = Json("dev"), .count = 1, .mode = " " },
          R"({"count":1,"force":false,"lang":"en","mode":"cowork","profession":{},"requestId":"r"})" },
        { "profession as an array becomes an empty object", { .profession = Json::array({ 1 }) },
          R"({"count":3,"force":false,"lang":"en","mode":"cowork","profession":{},"requestId":"r"})" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const built = build(row.args);
        // Must stop the test on failure, since the lines below read the frame and an expected
        // holding an error has none.
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->at("payload").at("name"), "workspace.suggestions.generate");
        EXPECT_EQ(built->at("payload").at("params").dump(), row.params);
    }
}

TEST(WorkspaceSuggestionsFrame, RefusesInCheckOrder)
{
    struct Row {
        char const* name;
        Args args;
        char const* error;
    };
    // The overlapping rows chain into one order: request id, language, count, mode. Values are
    // trimmed before they are judged and quoted, so " EN " is reported as EN, and case is not
    // forgiven.
    Row const rows[] = {
        { "missing request before bad language", { .lang = "EN", .request_id = nullopt },
          "workspace.suggestions.generate requestId must be a non-empty string" },
        { "blank language", { .lang = " " }, "workspace.suggestions.generate lang must be a non-empty string" },
        { "capitalised language before bad count", { .lang = " EN ", .count = 0 },
          "workspace.suggestions.generate lang is unsupported: EN" },
        { "count zero", { .count = 0 }, "workspace.suggestions.generate count must be from 1 to 6" },
        { "count seven before bad mode", { .count = 7, .mode = "cua" },
          "workspace.suggestions.generate count must be from 1 to 6" },
        { "unsupported mode", { .mode = " cua " }, "workspace.suggestions.generate mode is unsupported: cua" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const built = build(row.args);
        // error() may be read just when no frame was built, so an unexpected success has to end
        // the test here.
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), row.error);
    }
}

} // namespace
