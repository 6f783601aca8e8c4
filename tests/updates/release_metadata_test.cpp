#include "updates/release_metadata.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using updates::read_release_metadata;

TEST(ReleaseMetadata, ReadsTheDocumentLeniently)
{
    auto const read = read_release_metadata(R"( {
        "baseVersion": "1.9.0", "buildVersion": " +42 ", "version": " 1.2.3 ", "notes": "  ",
        "releaseNotes": " Faster start-up. ", "publishedAt": "not a date", "unknown": {"deep": [1, {"x": null}]},
        "unknown": "repeated unknown keys are skipped too",
        "artifacts": [
            {"relativePath": "", "fileName": "setup.exe", "size": "1048576", "md5": null, "extra": true},
            {"fileName": "second.exe", "size": null}
        ]
    } )");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->release_version, " 1.2.3 ") << "stored as written";
    EXPECT_EQ(read->build_version, 42u);
    EXPECT_EQ(updates::pick_release_version(*read), "1.2.3");
    EXPECT_EQ(updates::pick_release_notes(*read), "Faster start-up.");
    EXPECT_EQ(read->published_at, "not a date");
    ASSERT_EQ(read->artifacts.size(), 2u);
    EXPECT_EQ(read->artifacts[0].size, 1048576u);
    EXPECT_EQ(read->artifacts[0].md5, std::nullopt);
    EXPECT_EQ(updates::first_artifact_path(*read), "") << "relativePath wins even when empty";
    EXPECT_EQ(read->artifacts[1].size, std::nullopt);
}

TEST(ReleaseMetadata, PicksTheVersionNotesAndPath)
{
    struct Row {
        char const* name;
        char const* text;
        std::optional<std::string> version;
        std::optional<std::string> notes;
        std::optional<std::string> path;
    };
    Row const rows[] = {
        {"empty_object", "{}", std::nullopt, std::nullopt, std::nullopt},
        {"base_when_release_blank", R"({"releaseVersion":"  ","baseVersion":"1.0.0"})", "1.0.0", std::nullopt,
         std::nullopt},
        {"notes_order", R"({"releaseVersion":"2","content":" c ","description":"d"})", "2", "c", std::nullopt},
        {"file_name_without_relative_path", R"({"artifacts":[{"fileName":"a.exe"}]})", std::nullopt, std::nullopt,
         "a.exe"},
        {"no_artifacts", R"({"artifacts":[]})", std::nullopt, std::nullopt, std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const read = read_release_metadata(row.text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(updates::pick_release_version(*read), row.version);
        EXPECT_EQ(updates::pick_release_notes(*read), row.notes);
        EXPECT_EQ(updates::first_artifact_path(*read), row.path);
    }
}

TEST(ReleaseMetadata, RefusesBadDocumentsWithTheirPlace)
{
    struct Row {
        char const* name;
        char const* text;
        char const* error_start; // the error begins with this and ends with " at line L column C"
    };
    Row const rows[] = {
        {"empty_text", "", "EOF while parsing a value"},
        {"not_an_object", "[1]", "invalid type: sequence, expected struct LocalReleaseMetadata"},
        {"artifact_not_an_object", R"({"artifacts":[1]})", "invalid type: integer `1`, expected struct LocalReleaseArtifact"},
        {"both_version_names", R"({"version":"1","releaseVersion":"2"})", "duplicate field `releaseVersion`"},
        {"repeated_field", R"({"notes":"a","notes":"b"})", "duplicate field `notes`"},
        {"repeated_artifact_field", R"({"artifacts":[{"md5":"a","md5":"b"}]})", "duplicate field `md5`"},
        {"null_notes", R"({"notes":null})", "invalid type: null, expected a string"},
        {"null_artifacts", R"({"artifacts":null})", "invalid type: null, expected a sequence"},
        {"trailing_characters", "{} x", "trailing characters"},
        {"syntax", R"({"notes":})", "syntax error"},
        {"later_bad_artifact", R"({"artifacts":[{},{"size":true}]})", "size unsupported type: true"},
        {"size_empty_string", R"({"artifacts":[{"size":""}]})", "size string must be an integer"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const read = read_release_metadata(row.text);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with(row.error_start)) << read.error();
        EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
    auto const placed = read_release_metadata("{\n  \"buildVersion\": -1\n}");
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().starts_with("buildVersion must be a positive integer at line 2 column ")) << placed.error();
}

TEST(ReleaseMetadata, ReadsLooseUnsignedNumbers)
{
    struct Row {
        char const* json;
        std::optional<std::uint64_t> value; // nothing: the error below
        char const* error;
    };
    Row const rows[] = {
        {"42", 42, ""},
        {"\"42\"", 42, ""},
        {"\" +42 \"", 42, ""},
        {"0", 0, ""},
        {"null", 0, ""},
        {"18446744073709551615", 18446744073709551615u, ""},
        {"-1", std::nullopt, "buildVersion must be a positive integer"},
        {"4.5", std::nullopt, "buildVersion must be a positive integer"},
        {"1e3", std::nullopt, "buildVersion must be a positive integer"},
        {"18446744073709551616", std::nullopt, "buildVersion must be a positive integer"},
        {"\"-1\"", std::nullopt, "buildVersion string must be an integer"},
        {"\"4.5\"", std::nullopt, "buildVersion string must be an integer"},
        {"\"1_000\"", std::nullopt, "buildVersion string must be an integer"},
        {"\"18446744073709551616\"", std::nullopt, "buildVersion string must be an integer"},
        {"\"\"", std::nullopt, "buildVersion string must be an integer"},
        {"\"+\"", std::nullopt, "buildVersion string must be an integer"},
        {"true", std::nullopt, "buildVersion unsupported type: true"},
        {"[1,2]", std::nullopt, "buildVersion unsupported type: [1,2]"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.json);
        auto const read = updates::deserialize_u64_loose(Json::parse(row.json), "buildVersion");
        if (row.value) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *row.value);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), row.error);
    }
    auto const none = updates::deserialize_option_u64_loose(Json(nullptr), "size");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

} // namespace
