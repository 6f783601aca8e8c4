// Preparing a picked package file: which files pass for each kind, the reply, and the frame for the Gateway.
// Large files are sparse, so the size limits cost no disk.
#include "gateway/file_selection_broker/package_errors.h"
#include "gateway/file_selection_broker/package_selection.h"

#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace file_selection_broker;
namespace fs = std::filesystem;

enum class Kind { Skill, Connector };
enum class Make { File, Folder, Link, Fifo, Nothing };

class PackageSelection : public test_support::ScratchFolderTest {
protected:
    fs::path make(std::string const& name, Make what, std::uint64_t size = 0) const
    {
        fs::path const path = m_folder / name;
        switch (what) {
        case Make::File:
            std::ofstream(path).close();
            fs::resize_file(path, size);
            break;
        case Make::Folder:
            fs::create_directory(path);
            break;
        case Make::Link: {
            fs::path const target = make("target-of-" + name, Make::File, size);
            fs::create_symlink(target, path);
            break;
        }
        case Make::Fifo:
            EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Make::Nothing:
            break;
        }
        return path;
    }
};

// The error code, or "ok:" + the reply's file name and size.
std::string prepare(Kind kind, fs::path const& path, std::uint64_t now = 1'000)
{
    if (kind == Kind::Skill) {
        auto const prepared = prepare_skill_package_selection(path, now);
        if (!prepared)
            return prepared.error();
        return "ok:" + prepared->selection.file_name + ":" + std::to_string(prepared->selection.byte_size);
    }
    auto const prepared = prepare_connector_package_selection(path, now);
    if (!prepared)
        return prepared.error();
    return "ok:" + prepared->selection.file_name + ":" + std::to_string(prepared->selection.byte_size);
}

TEST_F(PackageSelection, AcceptsOnlyRegularFilesOfTheKindWithinTheLimit)
{
    struct Row {
        char const* name;
        Kind kind;
        Make what;
        std::string file_name;
        std::uint64_t size;
        std::string expected;
    };
    std::string const not_regular(NOT_A_REGULAR_FILE);
    std::string const invalid_type(INVALID_FILE_TYPE);
    std::string const too_large(FILE_TOO_LARGE);
    std::vector<Row> const rows = {
        { "skill archive at the limit", Kind::Skill, Make::File, "Pack.ZIP", 20'971'520, "ok:Pack.ZIP:20971520" },
        { "skill archive one byte over", Kind::Skill, Make::File, "Big.zip", 20'971'521, too_large },
        { "skill file in capitals", Kind::Skill, Make::File, "SKILL.MD", 3, "ok:SKILL.MD:3" },
        { "empty skill archive", Kind::Skill, Make::File, "e.zip", 0, "ok:e.zip:0" },
        { "bare extension", Kind::Skill, Make::File, ".zip", 1, invalid_type },
        { "skill.md with more after it", Kind::Skill, Make::File, "skill.md.txt", 1, invalid_type },
        { "connector name for a skill", Kind::Skill, Make::File, "a.kelvo-connector", 1, invalid_type },
        { "folder named like an archive", Kind::Skill, Make::Folder, "x.zip", 0, not_regular },
        { "missing file", Kind::Skill, Make::Nothing, "gone.zip", 0, not_regular },
        { "link to an archive", Kind::Skill, Make::Link, "link.zip", 10, not_regular },
        { "pipe named like an archive", Kind::Skill, Make::Fifo, "pipe.zip", 0, not_regular },
        { "not regular wins over the name", Kind::Skill, Make::Folder, "folder.txt", 0, not_regular },
        { "the name wins over the size", Kind::Skill, Make::File, "big.txt", 20'971'521, invalid_type },
        { "connector at the limit", Kind::Connector, Make::File, "Foo.KELVO-CONNECTOR", 536'870'912,
            "ok:Foo.KELVO-CONNECTOR:536870912" },
        { "connector one byte over", Kind::Connector, Make::File, "Foo.kelvo-connector", 536'870'913, too_large },
        { "bare connector extension", Kind::Connector, Make::File, ".kelvo-connector", 1, invalid_type },
        { "archive for a connector", Kind::Connector, Make::File, "a.zip", 1, invalid_type },
        { "link to a connector", Kind::Connector, Make::Link, "l.kelvo-connector", 1, not_regular },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(prepare(row.kind, make(row.file_name, row.what, row.size)), row.expected);
    }
}

TEST_F(PackageSelection, PathsWithoutAFinalComponentAreNotAType)
{
    fs::create_directory(m_folder / "sub");
    struct Row {
        std::string path;
        std::string expected;
    };
    std::vector<Row> const rows = {
        { "/", std::string(INVALID_FILE_TYPE) },
        { (m_folder / "sub" / "..").string(), std::string(INVALID_FILE_TYPE) },
        { (m_folder / "sub").string() + "/.", std::string(NOT_A_REGULAR_FILE) },
        { "", std::string(NOT_A_REGULAR_FILE) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(prepare(Kind::Skill, row.path), row.expected);
    }
}

TEST_F(PackageSelection, ALinkedFolderAboveTheFileIsFine)
{
    fs::create_directory(m_folder / "real");
    make("real/a.zip", Make::File, 4);
    fs::create_directory_symlink(m_folder / "real", m_folder / "alias");
    EXPECT_EQ(prepare(Kind::Skill, m_folder / "alias" / "a.zip"), "ok:a.zip:4");
}

TEST_F(PackageSelection, TheFrameCarriesTheReferenceThePathAndTheExpiry)
{
    fs::path const path = make("Pack.ZIP", Make::File, 9);
    auto const prepared = prepare_skill_package_selection(path, 5'000);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    std::string const& reference = prepared->selection.source_file_ref;
    EXPECT_EQ(reference.size(), 36u);
    EXPECT_EQ(prepared->expires_at, 605'000u);
    EXPECT_EQ(prepared->frame,
        (Json { { "type", "control" }, { "name", "package.source_ref" }, { "ref", reference },
            { "path", path.string() }, { "expiresAt", 605'000 } }));
    EXPECT_EQ(to_ordered_json(prepared->selection).dump(),
        R"({"sourceFileRef":")" + reference + R"(","fileName":"Pack.ZIP","byteSize":9})");

    auto const late = prepare_skill_package_selection(path, std::numeric_limits<std::uint64_t>::max() - 1);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->expires_at, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(late->frame["expiresAt"], std::numeric_limits<std::uint64_t>::max());
}

TEST_F(PackageSelection, ARelativePickGoesOutCanonicalAndInvalidBytesAreReplaced)
{
    std::string const odd_name = "odd\xFF.kelvo-connector";
    make(odd_name, Make::File, 2);
    fs::path const previous = fs::current_path();
    fs::current_path(m_folder);
    auto const prepared = prepare_connector_package_selection(fs::path("./") / odd_name, 1);
    fs::current_path(previous);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    std::string const replaced = "odd\xEF\xBF\xBD.kelvo-connector";
    EXPECT_EQ(prepared->selection.file_name, replaced);
    auto const canonical = fs::canonical(m_folder).string();
    EXPECT_EQ(prepared->frame["path"], canonical + "/" + replaced);
    EXPECT_EQ(to_json(prepared->selection).dump().find("\"byteSize\""), 1u); // ascending when embedded
}

TEST(PackageExtension, NamesAConnectorPackageInAnyCase)
{
    EXPECT_TRUE(has_package_extension("Foo.KELVO-CONNECTOR"));
    EXPECT_TRUE(has_package_extension("a.kelvo-connector"));
    EXPECT_FALSE(has_package_extension(".kelvo-connector"));
    EXPECT_FALSE(has_package_extension("a.kelvo-connector.zip"));
    EXPECT_FALSE(has_package_extension("akelvo-connector"));
}

} // namespace
