/*
 * Checks hex output and SHA-256 over text, bytes, streamed pieces and files. Fixed digests anchor
 * the short inputs, and the one-shot text digest then serves as the reference for a large file.
 * File failures are expected to come back as errors that carry the system call and its error
 * number.
 */
#include "support/hex.h"
#include "file_system/file_sha256.h"
#include "support/sha256.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr char EMPTY_DIGEST[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char ABC_DIGEST[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Hex, WritesTwoLowerCaseDigitsPerByte)
{
    // 0x00 and 0x0a show that a leading zero digit is kept; 0xab and 0xff have the top bit set.
    std::vector<std::uint8_t> const bytes { 0x00, 0x0a, 0x7f, 0xab, 0xff };
    EXPECT_EQ(hex::to_lower_hex(bytes), "000a7fabff");
    EXPECT_EQ(hex::to_lower_hex({}), "");
}

TEST(Sha256, KnownDigests)
{
    EXPECT_EQ(sha256::sha256_hex(std::string_view()), EMPTY_DIGEST);
    EXPECT_EQ(sha256::sha256_hex("abc"), ABC_DIGEST);
    std::vector<std::uint8_t> const abc { 'a', 'b', 'c' };
    EXPECT_EQ(sha256::sha256_hex(abc), ABC_DIGEST);
}

TEST(Sha256, StreamingMatchesOneShotAndRestartsAfterFinish)
{
    sha256::Sha256 digest;
    digest.update("a");
    // An empty piece must leave the running digest unchanged.
    digest.update("");
    digest.update("bc");
    EXPECT_EQ(digest.finish_hex(), ABC_DIGEST);
    // Finishing resets the state, so a second finish gives the digest of no input.
    EXPECT_EQ(digest.finish_hex(), EMPTY_DIGEST);
}

class Sha256File : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X in place, so the text must be writable and afterwards holds
        // the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "sha256-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << errno;
        m_folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    std::filesystem::path m_folder;
};

TEST_F(Sha256File, ReadsAcrossBlockBoundaries)
{
    // Larger than one read block, and not a multiple of it, so the last short block counts.
    std::string contents(1024 * 1024 * 2 + 17, '\0');
    // 31 is odd, so the low byte runs through all 256 values before it repeats, NUL and line
    // breaks included.
    for (std::size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<char>(i * 31 + 7);
    auto const path = m_folder / "blob";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is hashed.
    std::ofstream(path, std::ios::binary) << contents;

    auto const digest = sha256::sha256_file_hex(path);
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(*digest, sha256::sha256_hex(contents));
}

TEST_F(Sha256File, EmptyFileAndMissingFile)
{
    auto const empty = m_folder / "empty";
    std::ofstream(empty).close();
    EXPECT_EQ(sha256::sha256_file_hex(empty).value(), EMPTY_DIGEST);

    auto const missing = sha256::sha256_file_hex(m_folder / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().system.call, "open");
    EXPECT_EQ(missing.error().system.error_number, ENOENT);
    EXPECT_EQ(missing.error().message(), "open: No such file or directory");

    // On Linux a folder can be opened for reading and only the read fails, so the number is
    // checked here and not the call.
    auto const folder = sha256::sha256_file_hex(m_folder);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().system.error_number, EISDIR);
}

} // namespace
