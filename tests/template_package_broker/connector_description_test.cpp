// The description beside a connector package: which files give a description, none, or the one error.
#include "template_package_broker/connectors/connector_description.h"
#include "template_package_broker/package/dependency_validation.h"
#include "template_package_broker/foundation/digest.h"

#include "support/file_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace broker = template_package_broker;
namespace fs = std::filesystem;

using DescriptionOutcome = std::expected<std::optional<std::string>, std::string>;
// Serves as the folder name below dependencies and as the id in the manifest entry; the two must
// be equal for the files to be found.
constexpr auto DESCRIPTION_ID = "dep_connector_cal";

// The text goes in without any escaping. That lets a row plant raw bytes such as an invalid 0xFF,
// but a quote or backslash in it would change the JSON.
std::string description_json(std::string const& text) { return R"({"schema_version":1,"description":")" + text + R"("})"; }

// n characters that each need a surrogate pair (U+1F600).
std::string description_faces(std::size_t n)
{
    // Each character is four bytes in UTF-8 and two units in UTF-16, so 2048 of them make 8192
    // bytes but 4096 units.
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        text += "\xF0\x9F\x98\x80";
    return text;
}

TEST(ConnectorDescription, ReadsTheTwoMembersAndNothingElse)
{
    struct Case {
        char const* name;
        std::string bytes;
        // The empty string is a description like any other and differs from nothing, which here
        // means that the file is refused.
        std::optional<std::string> description; // nothing: "template.package.manifest_invalid"
    };
    // Trailing spaces fill the file to exactly 65536 bytes and leave the JSON valid, so this row
    // tests the size limit alone.
    std::string const padded = description_json("x") + std::string(65'536 - description_json("x").size(), ' ');
    // The two length pairs show what is counted. 2048 surrogate pairs pass with 8192 bytes, so the
    // limit of 4096 is not in bytes; 2049 pairs fail at 4098 units, so it is not in characters
    // either. It is in UTF-16 units.
    std::vector<Case> const cases = {
        { "a plain description", description_json("Reads the team calendar."), "Reads the team calendar." },
        { "the empty description", description_json(""), "" },
        { "kept as written", R"({"description":"  two  ","schema_version":1})", "  two  " },
        { "escapes decoded", R"({"schema_version":1,"description":"a\u00e9\ud83d\ude00"})", "a\xC3\xA9\xF0\x9F\x98\x80" },
        { "4096 units of the BMP", description_json(std::string(4'096, 'a')), std::string(4'096, 'a') },
        { "2048 surrogate pairs", description_json(description_faces(2'048)), description_faces(2'048) },
        { "exactly 64 KiB", padded, "x" },
        { "4097 units", description_json(std::string(4'097, 'a')), std::nullopt },
        { "2049 surrogate pairs", description_json(description_faces(2'049)), std::nullopt },
        { "schema_version 2", R"({"schema_version":2,"description":"x"})", std::nullopt },
        { "schema_version as text", R"({"schema_version":"1","description":"x"})", std::nullopt },
        { "schema_version 1.0", R"({"schema_version":1.0,"description":"x"})", std::nullopt },
        { "an extra member", R"({"schema_version":1,"description":"x","title":"t"})", std::nullopt },
        { "a repeated member", R"({"schema_version":1,"description":"x","description":"y"})", std::nullopt },
        { "no description", R"({"schema_version":1})", std::nullopt },
        { "no schema_version", R"({"description":"x"})", std::nullopt },
        { "a null description", R"({"schema_version":1,"description":null})", std::nullopt },
        { "an array", R"([1,"x"])", std::nullopt },
        { "not JSON", "schema_version: 1", std::nullopt },
        { "a byte-order mark", "\xEF\xBB\xBF" + description_json("x"), std::nullopt },
        { "text after the value", description_json("x") + "{}", std::nullopt },
        { "invalid UTF-8", description_json("\xFF"), std::nullopt },
        { "empty", "", std::nullopt },
    };
    test_support::TempDir folder;
    // One path for all rows; each row overwrites the file of the row before.
    auto const file = folder.path() / "dependencies" / DESCRIPTION_ID / "resource.metadata.json";
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        test_support::write_file(file, row.bytes);
        auto const read = broker::read_connector_description(folder.path(), DESCRIPTION_ID);
        // The expected value is wrapped in the full outcome type, so a successful read without a
        // description would not pass for either branch.
        if (row.description)
            EXPECT_EQ(read, DescriptionOutcome(row.description));
        else
            EXPECT_EQ(read, DescriptionOutcome(std::unexpected("template.package.manifest_invalid")));
    }
}

TEST(ConnectorDescription, OnlyAMissingFileIsNoDescription)
{
    struct Case {
        char const* name;
        // Gets the path of the metadata file inside an empty folder and sets up whatever is to be
        // found there.
        std::function<void(fs::path const& file)> plant;
        DescriptionOutcome expected;
    };
    DescriptionOutcome const invalid = std::unexpected("template.package.manifest_invalid");
    // Absence is a success with an empty optional, whether the file or its whole folder is
    // missing. Anything that stands in the file's place but cannot be used is an error, so a
    // damaged template is not taken for one without a description.
    std::vector<Case> const cases = {
        { "no file", [](fs::path const& file) { fs::create_directories(file.parent_path()); }, std::optional<std::string>() },
        { "no dependency folder", [](fs::path const&) {}, std::optional<std::string>() },
        { "a folder of that name", [](fs::path const& file) { fs::create_directories(file); }, invalid },
        { "a link to a good file",
            [](fs::path const& file) {
                // The target holds a good description, so the link itself is what gets refused.
                test_support::write_file(file.parent_path() / "real.json", description_json("x"));
                fs::create_symlink("real.json", file);
            },
            invalid },
        { "65537 bytes of anything",
            [](fs::path const& file) { test_support::write_file(file, std::string(65'537, ' ')); }, invalid },
        { "the dependency folder is a file",
            [](fs::path const& file) {
                // Creates only the dependencies folder and then puts a file where the dependency's
                // own folder belongs. Looking up a path through a file fails in another way than a
                // missing entry does, and that failure must not be read as absence.
                fs::create_directories(file.parent_path().parent_path());
                test_support::write_file(file.parent_path(), "x");
            },
            invalid },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // A new folder for each row, because the rows leave files, links and directories at the
        // same path.
        test_support::TempDir folder;
        row.plant(folder.path() / "dependencies" / DESCRIPTION_ID / "resource.metadata.json");
        EXPECT_EQ(broker::read_connector_description(folder.path(), DESCRIPTION_ID), row.expected);
    }
}

TEST(ConnectorDescription, ABadDescriptionFailsTheTemplateBeforeItsPackageIsVerified)
{
    test_support::TempDir folder;
    auto const dependency = folder.path() / "dependencies" / DESCRIPTION_ID;
    // Kept in one string because the manifest's digest and the file written below must come from
    // the same bytes; a difference would fail the validation for another reason than the one
    // tested.
    std::string const snapshot = R"({"schema_version":1,"config":{}})";
    Json const entry { { "id", DESCRIPTION_ID }, { "kind", "connector" }, { "display_name", "Calendar" },
        { "package_digest", broker::sha256_digest("package") },
        { "config_snapshot_path", std::string("dependencies/") + DESCRIPTION_ID + "/config.snapshot.json" },
        { "config_snapshot_digest", broker::sha256_digest(snapshot) } };
    test_support::write_file(folder.path() / "template-dependencies.json",
        Json { { "schema_version", 1 }, { "dependencies", Json::array({ entry }) } }.dump());
    test_support::write_file(dependency / "config.snapshot.json", snapshot);
    test_support::write_file(dependency / "package.kelvo-connector", "package");
    // Counts the calls of the connector verifier, the only sign of whether the package was
    // offered.
    int verified = 0;
    // Accepts every package, so "package" need not be a real archive and a failure cannot come
    // from here.
    broker::ConnectorVerifier const connector = [&](fs::path const&, std::string const&) -> std::expected<void, std::string> {
        ++verified;
        return {};
    };
    // Needed as an argument only, since the manifest lists no skill.
    broker::SkillVerifier const skill = [](fs::path const&, std::string const&, std::string const&,
                                            std::vector<std::string> const&) -> std::expected<void, std::string> { return {}; };

    using Validated = std::expected<void, std::string>;
    // The run without a metadata file must succeed first. It shows that the rest of the template
    // is valid, so the failure below is due to the description alone.
    EXPECT_EQ(broker::validate_local_dependencies(folder.path(), connector, skill), Validated());
    EXPECT_EQ(verified, 1);
    // Well-formed JSON with an unsupported schema_version; nothing else in the template changes
    // between the two runs.
    test_support::write_file(dependency / "resource.metadata.json", R"({"schema_version":2,"description":"x"})");
    EXPECT_EQ(broker::validate_local_dependencies(folder.path(), connector, skill),
        Validated(std::unexpected("template.package.manifest_invalid")));
    // The count is still the 1 from the first run, which places the description check ahead of the
    // verifier.
    EXPECT_EQ(verified, 1) << "the package was not offered for verification";
}

} // namespace
