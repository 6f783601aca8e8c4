// The digest that follows a file written front to back: whatever the pieces and however the reports fall on its
// blocks, a complete follow gives the MD5 of the whole file, the bytes it started with included.
#include "updates/file_digest_follower.h"
#include "updates/installer_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Bytes that differ from block to block, so a block hashed twice or skipped changes the digest.
std::string sample_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return bytes;
}

TEST(FileDigestFollower, AFollowedFileHasTheDigestOfItsWholeContent)
{
    constexpr std::size_t MIB = 1 << 20;
    struct Row {
        char const* name;
        std::size_t kept;  // bytes the file held before the follow began
        std::vector<std::size_t> pieces;
    };
    for (auto const& row : {
             Row{"empty", 0, {}},
             Row{"one small piece", 0, {5}},
             Row{"pieces across block edges", 0, {MIB - 1, 2, MIB, 3 * MIB + 7}},
             Row{"exactly two blocks", 0, {MIB, MIB}},
             Row{"resumed, kept bytes only", 2 * MIB + 11, {}},
             Row{"resumed, then more", MIB + 1, {100, 4 * MIB}},
         }) {
        SCOPED_TRACE(row.name);
        test_support::TempDir folder("kelvo-digest-follower");
        auto const path = folder / "installer.part";
        std::size_t total = row.kept;
        for (auto const piece : row.pieces)
            total += piece;
        auto const bytes = sample_bytes(total);
        if (row.kept > 0) {
            auto kept = updates::InstallerFile::open(path, updates::InstallerFile::Mode::Truncate);
            ASSERT_TRUE(kept);
            ASSERT_TRUE(kept->write_all(std::string_view(bytes).substr(0, row.kept)));
        }
        auto file = updates::InstallerFile::open(path, row.kept > 0 ? updates::InstallerFile::Mode::Append
                                                                    : updates::InstallerFile::Mode::Truncate);
        ASSERT_TRUE(file);
        updates::FileDigestFollower follower(*file, row.kept);
        std::size_t at = row.kept;
        for (auto const piece : row.pieces) {
            ASSERT_TRUE(file->write_all(std::string_view(bytes).substr(at, piece)));
            at += piece;
            follower.written(at);
        }
        EXPECT_EQ(follower.finish(true), updates::md5_hex(bytes));
    }
}

TEST(FileDigestFollower, AStoppedFollowGivesNoDigest)
{
    test_support::TempDir folder("kelvo-digest-follower");
    auto file = updates::InstallerFile::open(folder / "installer.part", updates::InstallerFile::Mode::Truncate);
    ASSERT_TRUE(file);
    updates::FileDigestFollower follower(*file, 0);
    ASSERT_TRUE(file->write_all(sample_bytes(3 << 20)));
    follower.written(3 << 20);
    EXPECT_EQ(follower.finish(false), std::nullopt);
    EXPECT_EQ(follower.finish(true), std::nullopt) << "a follow ends once";
}

TEST(FileDigestFollower, BytesReportedButNotInTheFileGiveNoDigest)
{
    test_support::TempDir folder("kelvo-digest-follower");
    auto file = updates::InstallerFile::open(folder / "installer.part", updates::InstallerFile::Mode::Truncate);
    ASSERT_TRUE(file);
    updates::FileDigestFollower follower(*file, 0);
    ASSERT_TRUE(file->write_all("short"));
    follower.written(1 << 20);
    EXPECT_EQ(follower.finish(true), std::nullopt);
}

} // namespace
