/*
 * Checks the commands that read files and folders, comparing answers and error texts word for
 * word. Most tests share a fixture that grants one folder and leaves its surroundings closed, so
 * each command can be tried on both sides of the boundary. They plant files, send a command by
 * name with JSON arguments, and compare either its value or its error. Two further suites need no
 * grant: one drives the read loop over a pipe, the other pins the member order of the JSON
 * records.
 */
#include "root_support/file_reading.h"
#include "root_support/renderer_fs_records.h"

#include "renderer_fs_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace renderer_fs_test {
namespace {

constexpr char const* READ_DENIED = "renderer fs access denied";
// The path is resolved before the file is opened, so a missing file fails with this text and not
// with the command's own open or read error.
constexpr char const* NOT_FOUND = "resolve path failed: No such file or directory (os error 2)";

class ReadCommandsTest : public RendererFsTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, since the lines below already use what the fixture
        // provides.
        RendererFsTest::SetUp();
        granted = outside / "granted";
        fs::create_directories(granted);
        // The grant covers everything below the folder, which the tests with nested folders depend
        // on.
        grant(granted, true);
    }

    Json path_arg(fs::path const& path) { return Json{{"path", path.string()}}; }

    // The one open folder. Files put directly in `outside` are its neighbours and stay denied.
    fs::path granted;
};

TEST_F(ReadCommandsTest, StatReportsKindAndSizeOfTheTarget)
{
    write_text(granted / "file.txt", "abc");
    fs::create_directories(granted / "folder");
    // Stat answers for what a link leads to, so this link must be reported as a folder.
    fs::create_directory_symlink(granted / "folder", granted / "folder-link");

    EXPECT_EQ(value_of("renderer_fs_stat", path_arg(granted / "file.txt")),
              (Json{{"isFile", true}, {"isDirectory", false}, {"size", 3}}));
    auto folder = value_of("renderer_fs_stat", path_arg(granted / "folder-link"));
    // The size is left out, because the size of a folder depends on the file system.
    EXPECT_EQ(folder["isDirectory"], true);
    EXPECT_EQ(folder["isFile"], false);
    EXPECT_EQ(error_of("renderer_fs_stat", path_arg(granted / "missing")), NOT_FOUND);
    write_text(outside / "private.txt", "x");
    EXPECT_EQ(error_of("renderer_fs_stat", path_arg(outside / "private.txt")), READ_DENIED);
}

// Three kinds of absence are told apart: a missing file in an existing granted folder is `false`,
// a path outside the grant is denied, and a missing parent folder is an error.
TEST_F(ReadCommandsTest, ExistsAnswersFalseOnlyForAMissingFileInAnAllowedFolder)
{
    write_text(granted / "here.txt", "x");
    EXPECT_EQ(value_of("renderer_fs_exists", path_arg(granted / "here.txt")), true);
    EXPECT_EQ(value_of("renderer_fs_exists", path_arg(granted / "absent.txt")), false);
    EXPECT_EQ(error_of("renderer_fs_exists", path_arg(outside / "absent.txt")), READ_DENIED);
    EXPECT_EQ(error_of("renderer_fs_exists", path_arg(granted / "no-folder" / "absent.txt")),
              "resolve path parent failed: No such file or directory (os error 2)");
}

TEST_F(ReadCommandsTest, ReadDirListsEntriesWithoutFollowingLinks)
{
    fs::create_directories(granted / "empty");
    fs::create_directories(granted / "list" / "sub");
    write_text(granted / "list" / "file.txt", "x");
    fs::create_directory_symlink(granted / "list" / "sub", granted / "list" / "sub-link");
    // The target is never created, so listing must describe the link itself and not fail on it.
    fs::create_symlink(outside / "nowhere", granted / "list" / "dangling");
    // The byte FF cannot occur in UTF-8, so this name cannot go into a JSON string as it is.
    write_text(granted / "list" / "bad-\xFF-name", "x");

    EXPECT_EQ(value_of("renderer_fs_read_dir", path_arg(granted / "empty")), Json::array());
    EXPECT_EQ(error_of("renderer_fs_read_dir", path_arg(granted / "list" / "file.txt")),
              "read dir failed: Not a directory (os error 20)");

    auto entries = value_of("renderer_fs_read_dir", path_arg(granted / "list"));
    // A directory is listed in no fixed order, so the entries are looked up by name.
    std::map<std::string, Json> by_name;
    for (auto const& entry : entries)
        by_name[entry["name"].get<std::string>()] = entry;
    ASSERT_EQ(by_name.size(), 5u) << entries.dump();
    auto list = (granted / "list").string();
    EXPECT_EQ(by_name["sub"], (Json{{"name", "sub"}, {"path", list + "/sub"}, {"isDirectory", true}}));
    // Unlike stat, the listing does not follow the link: a link to a folder is not reported as a
    // directory.
    EXPECT_EQ(by_name["sub-link"], (Json{{"name", "sub-link"}, {"path", list + "/sub-link"}, {"isDirectory", false}}));
    EXPECT_EQ(by_name["file.txt"]["isDirectory"], false);
    EXPECT_EQ(by_name["dangling"]["isDirectory"], false);
    // EF BF BD is U+FFFD, the replacement character. It stands for the bad byte in the answered
    // path as well as in the name.
    EXPECT_EQ(by_name["bad-\xEF\xBF\xBD-name"]["path"], list + "/bad-\xEF\xBF\xBD-name");
}

TEST_F(ReadCommandsTest, ReadFileAndTextFileAnswerTheWholeContent)
{
    // The explicit length is needed because the first byte is NUL, which would otherwise end the
    // string at once.
    write_text(granted / "bytes.bin", std::string("\x00\xFF\x10", 3));
    write_text(granted / "bom.txt", "\xEF\xBB\xBFhello");
    // In UTF-8, E9 opens a three-byte sequence, and here the text ends right after it.
    write_text(granted / "latin1.txt", "caf\xE9");

    EXPECT_EQ(value_of("renderer_fs_read_file", path_arg(granted / "bytes.bin")), Json::parse("[0,255,16]"));
    // The byte order mark is part of the content and is answered, not stripped.
    EXPECT_EQ(value_of("renderer_fs_read_text_file", path_arg(granted / "bom.txt")), "\xEF\xBB\xBFhello");
    EXPECT_EQ(error_of("renderer_fs_read_text_file", path_arg(granted / "latin1.txt")),
              "read text file failed: stream did not contain valid UTF-8");
    // A folder keeps the system's own error 21 and is not reported as "not a regular file".
    EXPECT_EQ(error_of("renderer_fs_read_file", path_arg(granted)), "read file failed: Is a directory (os error 21)");
    write_text(outside / "private.txt", "x");
    EXPECT_EQ(error_of("renderer_fs_read_file", path_arg(outside / "private.txt")), READ_DENIED);
    EXPECT_EQ(error_of("renderer_fs_read_text_file", path_arg(outside / "private.txt")), READ_DENIED);
}

TEST_F(ReadCommandsTest, ReadFileRangeChecksTheLengthFirst)
{
    write_text(outside / "private.txt", "x");
    // The nearest values outside the accepted range on either side, 1 to 8388608. The file is not
    // granted, so getting the length error proves that the length is checked before access.
    for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{8'388'609}}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(error_of("renderer_fs_read_file_range",
                           Json{{"path", (outside / "private.txt").string()}, {"offset", 0}, {"length", length}}),
                  "range length must be between 1 and 8388608 bytes");
    }
    // With a valid length the same path gets as far as the access check.
    EXPECT_EQ(error_of("renderer_fs_read_file_range",
                       Json{{"path", (outside / "private.txt").string()}, {"offset", 0}, {"length", 1}}),
              READ_DENIED);
}

TEST_F(ReadCommandsTest, ReadFileRangeAnswersWhatLiesBeforeTheEnd)
{
    write_text(granted / "digits.txt", "0123456789");
    struct Row {
        std::uint64_t offset;
        std::uint64_t length;
        std::string expected;
    };
    // From offset 8 only two of the hundred bytes asked for exist, so the answer is "89". An
    // offset at the end (10) or far past it (1000) gives an empty answer and no error.
    Row const rows[] = {
        {0, 1, "0"},
        {0, 4, "0123"},
        {3, 4, "3456"},
        {8, 100, "89"},
        {10, 1, ""},
        {1000, 5, ""},
        {2, 8'388'608, "23456789"}, // the largest slice is accepted
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.offset);
        auto answer = value_of("renderer_fs_read_file_range",
                               Json{{"path", (granted / "digits.txt").string()},
                                    {"offset", row.offset},
                                    {"length", row.length}});
        EXPECT_EQ(answer, bytes_json(row.expected));
    }
    // 2^63 is one more than the largest signed 64-bit file offset, so the seek itself is refused,
    // unlike an offset that merely lies past the end.
    EXPECT_EQ(error_of("renderer_fs_read_file_range", Json{{"path", (granted / "digits.txt").string()},
                                                           {"offset", std::uint64_t{1} << 63},
                                                           {"length", 1}}),
              "seek file failed: Invalid argument (os error 22)");
}

// A pipe hands a reader whatever has arrived, so a single read would stop at the first chunk.
TEST(ReadFully, KeepsReadingAfterAShortReadUntilTheBufferIsFullOrTheEnd)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([write_end = fds[1]] {
        EXPECT_EQ(::write(write_end, "abc", 3), 3);
        // Wait until the reader has drained the first chunk, so it sees a short read.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Starts above zero so that the loop asks the pipe at least once.
        int pending = 1;
        while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
            // FIONREAD gives the number of bytes still unread in the pipe; zero means that the
            // reader has taken "abc".
            if (::ioctl(write_end, FIONREAD, &pending) != 0)
                break;
            std::this_thread::yield();
        }
        // If the first chunk were still there, one read could return bytes of both chunks and the
        // test would pass without a short read.
        EXPECT_EQ(pending, 0);
        EXPECT_EQ(::write(write_end, "defg", 4), 4);
        ::close(write_end);
    });
    // Seven bytes arrive in all. The first call joins "abc" and "de" to fill its five; the second
    // gets "fg" and then meets the end, so it reports 2 and not an error.
    std::vector<std::uint8_t> buffer(5);
    auto first = renderer_fs::read_fully(fds[0], buffer);
    std::vector<std::uint8_t> rest(5);
    auto second = renderer_fs::read_fully(fds[0], rest);
    // Joined before any ASSERT below: returning from the test with the thread still joinable would
    // end the whole program.
    writer.join();
    ::close(fds[0]);

    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 5u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abcde");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2u);
    EXPECT_EQ(std::string(rest.begin(), rest.begin() + 2), "fg");
}

TEST_F(ReadCommandsTest, Sha256AnswersBareLowerCaseHex)
{
    // The digests of no input and of "abc" are well-known SHA-256 values, so the expected texts do
    // not rest on this program's own output.
    write_text(granted / "empty.bin", "");
    write_text(granted / "abc.txt", "abc");
    EXPECT_EQ(value_of("renderer_fs_sha256_file", path_arg(granted / "empty.bin")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(value_of("renderer_fs_sha256_file", path_arg(granted / "abc.txt")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(error_of("renderer_fs_sha256_file", path_arg(granted / "missing")), NOT_FOUND);
    write_text(outside / "private.txt", "x");
    EXPECT_EQ(error_of("renderer_fs_sha256_file", path_arg(outside / "private.txt")), READ_DENIED);
    // A granted folder passes the access check and fails only when its content is read.
    EXPECT_EQ(error_of("renderer_fs_sha256_file", path_arg(granted)), "hash file read failed: Is a directory (os error 21)");
}

TEST(RendererFsRecords, KeepTheirDeclaredMemberOrder)
{
    using namespace renderer_fs;
    // The dumped text is compared, because comparing JSON objects by value would not necessarily
    // notice a change in member order.
    EXPECT_EQ(to_ordered_json(RendererFsStat{.is_file = true, .is_directory = false, .size = 7}).dump(),
              R"({"isFile":true,"isDirectory":false,"size":7})");
    EXPECT_EQ(to_ordered_json(RendererFsDirEntry{.name = "a", .path = "/x/a", .is_directory = true}).dump(),
              R"({"name":"a","path":"/x/a","isDirectory":true})");
    // A missing error is written as `null` and the key stays. The leading space in the path is
    // kept, so the caller can match the outcome to what it sent.
    EXPECT_EQ(to_ordered_json(RendererFsDeleteOutcome{.path = " p", .ok = true, .error = std::nullopt}).dump(),
              R"({"path":" p","ok":true,"error":null})");
    EXPECT_EQ(to_ordered_json(RendererFsDeleteOutcome{.path = "q", .ok = false, .error = "why"}).dump(),
              R"({"path":"q","ok":false,"error":"why"})");
}

} // namespace
} // namespace renderer_fs_test
