// The checks of a marketplace skill package payload, one row per rule, and the sweep of the download folder
// around its age limit.
#include "gateway/commands/skill_package_download.h"

#include "support/base64.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

using namespace gateway_commands;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string const BYTES = "PK skill";
std::string const ENCODED = base64::encode(BYTES);
std::string const DIGEST = sha256::sha256_hex(BYTES);

Json payload(Json content = ENCODED, Json digest = DIGEST, Json size = BYTES.size())
{
    Json value = Json::object();
    if (!content.is_discarded())
        value["content_base64"] = std::move(content);
    if (!digest.is_discarded())
        value["archive_digest"] = std::move(digest);
    if (!size.is_discarded())
        value["size_bytes"] = std::move(size);
    return value;
}

Json const ABSENT = Json(Json::value_t::discarded);

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

TEST(SkillPackagePayload, EachRuleGivesItsCode)
{
    std::string const unpadded = base64::encode("PK skil").substr(0, 10); // "UEsgc2tpbA" without its "=="
    struct Row {
        char const* name;
        Json payload;
        char const* error; // nullptr: the bytes
    };
    Row const rows[] = {
        {"valid", payload(), nullptr},
        {"spaces around the text and the digest", payload("  " + ENCODED + "\n", " " + DIGEST + " "), nullptr},
        {"upper-case digest", payload(ENCODED, upper(DIGEST)), nullptr},
        {"content missing", payload(ABSENT), "skill.download.invalid_payload"},
        {"content not text", payload(5), "skill.download.invalid_payload"},
        {"content blank", payload("   "), "skill.download.invalid_payload"},
        {"digest missing", payload(ENCODED, ABSENT), "skill.download.integrity_missing"},
        {"digest of 63 digits", payload(ENCODED, DIGEST.substr(1)), "skill.download.integrity_missing"},
        {"digest of 65 digits", payload(ENCODED, DIGEST + "0"), "skill.download.integrity_missing"},
        {"digest not hex", payload(ENCODED, "g" + DIGEST.substr(1)), "skill.download.integrity_missing"},
        {"size missing", payload(ENCODED, DIGEST, ABSENT), "skill.download.invalid_payload"},
        {"size negative", payload(ENCODED, DIGEST, -1), "skill.download.invalid_payload"},
        {"size fractional", payload(ENCODED, DIGEST, 8.0), "skill.download.invalid_payload"},
        {"size as text", payload(ENCODED, DIGEST, "8"), "skill.download.invalid_payload"},
        {"size over the limit", payload(ENCODED, DIGEST, 20'971'521), "skill.download.file_too_large"},
        {"text over the limit", payload(std::string(27'962'035, 'A')), "skill.download.file_too_large"},
        {"no padding", payload(unpadded), "skill.download.invalid_payload"},
        {"stray bits", payload("UEsgc2tpbB=="), "skill.download.invalid_payload"},
        {"size one short", payload(ENCODED, DIGEST, BYTES.size() - 1), "skill.download.integrity_invalid"},
        {"size at the limit but not the length", payload(ENCODED, DIGEST, 20'971'520), "skill.download.integrity_invalid"},
        {"another digest", payload(ENCODED, sha256::sha256_hex("other")), "skill.download.integrity_invalid"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const bytes = checked_skill_package_bytes(row.payload);
        if (row.error) {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error(), row.error);
        } else {
            ASSERT_TRUE(bytes) << bytes.error();
            EXPECT_EQ(*bytes, BYTES);
        }
    }
    EXPECT_EQ(checked_skill_package_bytes(Json()).error(), "skill.download.invalid_payload");
}

TEST(SkillDownloadSweep, DeletesOnlyRegularFilesOverTheAge)
{
    test_support::TempDir folder;
    auto const now = std::chrono::system_clock::now();
    auto const dated = [&](std::string const& name, std::chrono::system_clock::duration age) {
        auto const path = folder / name;
        std::ofstream(path) << "x";
        auto const when = std::chrono::time_point_cast<std::chrono::nanoseconds>(now - age).time_since_epoch();
        timespec const times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                   {.tv_sec = static_cast<time_t>(when.count() / 1'000'000'000),
                                    .tv_nsec = static_cast<long>(when.count() % 1'000'000'000)}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        return path;
    };
    auto const exactly = dated("exactly.zip", 660s);
    auto const older = dated("older.zip", 660s + 1ms);
    auto const young = dated("young.zip", 10s);
    auto const future = dated("future.zip", -1h);
    auto const old_folder = folder / "old-folder";
    fs::create_directory(old_folder);
    fs::create_symlink(older, folder / "link.zip");
    timespec const ancient[2] = {{.tv_sec = 1, .tv_nsec = 0}, {.tv_sec = 1, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old_folder.c_str(), ancient, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "link.zip").c_str(), ancient, AT_SYMLINK_NOFOLLOW), 0);

    cleanup_expired_skill_downloads(folder.path(), now);

    EXPECT_TRUE(fs::exists(exactly));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(future));
    EXPECT_TRUE(fs::is_directory(old_folder));
    EXPECT_TRUE(fs::is_symlink(folder / "link.zip"));

    cleanup_expired_skill_downloads(folder / "missing", now); // nothing to list: nothing happens
}
