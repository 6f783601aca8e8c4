// The crash-safe download writer: temporary names, what is left on disk after each kind of failure, and every
// outcome of the commit, reached through a file system that fails the calls a row names.
#include "knowledge/object_storage/download_file_writer.h"

#include "support/file_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <unistd.h>

namespace {

using namespace knowledge_object_storage;
namespace fs = std::filesystem;

// The directory iterator gives no fixed order, so the names are sorted to compare equal to a
// literal vector. They are returned as a copy, which lets CommitOutcomes delete the files while it
// loops over the result.
std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The returned body hands its pieces to the sink in order and stops with the sink's own error at
// the first piece refused. With fails_at_end the error comes after the sink has taken every piece,
// as when a connection drops late.
DownloadBody body_of(std::vector<std::string> pieces, bool fails_at_end = false)
{
    return [pieces = std::move(pieces), fails_at_end](DownloadBodySink sink) -> std::expected<void, std::string> {
        for (auto const& piece : pieces) {
            if (auto taken = sink(piece); !taken)
                return taken;
        }
        if (fails_at_end)
            return std::unexpected("connection reset");
        return {};
    };
}

// Real calls, except that the n-th call of an operation (counted from 1) fails with the errno its row gives, and
// a hook can run before a call. Records the order of the calls that matter for durability.
class ScriptedFiles : public DownloadFileSystem {
public:
    // The operation is the name an override passes to failing(). A call number with no entry goes
    // through to the real file system: with {1, EBUSY}, {2, EACCES} for rename_replacing, a third
    // rename is real.
    std::map<std::string, std::map<int, int>> failures; // operation -> call number -> errno
    // Gets the operation and its call number, and runs before the failure is looked up, so also
    // for a call that is about to fail. sync_folder does not pass through failing(), so the hook
    // does not see it.
    std::function<void(std::string const&, int)> before;
    // Holds entries from rename_replacing, sync and sync_folder. An entry is added after the
    // scripted failure check and before the real call, so a scripted failure leaves none and an
    // entry alone does not prove success.
    std::vector<std::string> log;

    std::expected<void, FileError> rename_replacing(int folder, std::string const& from, std::string const& to) override
    {
        if (auto code = failing("rename_replacing"))
            return std::unexpected(os_error(code));
        log.push_back("rename " + from + " -> " + to);
        return DownloadFileSystem::rename_replacing(folder, from, to);
    }
    std::expected<void, FileError> rename_not_replacing(int folder, std::string const& from, std::string const& to) override
    {
        if (auto code = failing("rename_not_replacing"))
            return std::unexpected(os_error(code));
        return DownloadFileSystem::rename_not_replacing(folder, from, to);
    }
    std::expected<int, FileError> create_new_file(int folder, std::string const& name) override
    {
        if (auto code = failing("create_new_file"))
            return std::unexpected(os_error(code));
        return DownloadFileSystem::create_new_file(folder, name);
    }
    std::expected<FileKind, FileError> inspect(int folder, std::string const& name) override
    {
        if (auto code = failing("inspect"))
            return std::unexpected(os_error(code));
        return DownloadFileSystem::inspect(folder, name);
    }
    std::expected<void, FileError> sync(int file) override
    {
        if (auto code = failing("sync"))
            return std::unexpected(os_error(code));
        log.push_back("sync file");
        return DownloadFileSystem::sync(file);
    }
    std::expected<std::size_t, FileError> write(int file, std::string_view data) override
    {
        if (auto code = failing("write"))
            return std::unexpected(os_error(code));
        return DownloadFileSystem::write(file, data);
    }
    void sync_folder(int folder) override
    {
        log.push_back("sync folder");
        DownloadFileSystem::sync_folder(folder);
    }

private:
    // Returns the errno scripted for this call, or 0 to let it through. The counter starts at zero
    // on first use and is raised before the lookup, so the first call is number 1.
    int failing(std::string const& operation)
    {
        int const call = ++m_calls[operation];
        if (before)
            before(operation, call);
        auto const found = failures[operation].find(call);
        return found == failures[operation].end() ? 0 : found->second;
    }
    // Counts run on for the life of the object, so the table tests build a new ScriptedFiles for
    // each row to start again from 1.
    std::map<std::string, int> m_calls;
};

TEST(DownloadTempPath, NamesBesideTheDestination)
{
    // Read before any name is made: the first path takes this number and the second the next one.
    // Another draw from the sequence in between would break both expectations.
    auto const first = DOWNLOAD_TEMP_SEQUENCE.load();
    auto const pid = std::to_string(::getpid());
    auto const name = download_temp_path("/docs/报告.pdf");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->string(), "/docs/.报告.pdf.kelvo-download-" + pid + "-" + std::to_string(first) + ".tmp");
    EXPECT_EQ(download_temp_path("/docs/r.pdf")->filename().string(), ".r.pdf.kelvo-download-" + pid + "-" + std::to_string(first + 1) + ".tmp");
    // The first two have no last component, while the third has a name that is not valid UTF-8;
    // all get the same error.
    for (char const* refused : {"/", "/docs/", "/docs/bad\xff"})
        EXPECT_EQ(download_temp_path(refused).error(), "download target path must include a file name") << refused;
}

class DownloadWriter : public ::testing::Test {
protected:
    fs::path destination() const { return m_dir / "r.pdf"; }
    // Opening the stream truncates whatever is there, and the unnamed stream closes at the end of
    // the statement, so "old" is in the file before the writer starts.
    void old_file() const { std::ofstream(destination()) << "old"; }
    // Folds success and failure into one string, so a table row needs a single expected value for
    // both.
    std::string write(DownloadBody body, DownloadFileSystem& files)
    {
        auto done = write_response_to_file(std::move(body), destination(), files);
        return done ? "done" : done.error();
    }

    test_support::TempDir m_dir{"kelvo-writer"};
    ScriptedFiles m_files;
};

// The content must reach the disk before the name points at it, or a power cut could leave the new
// name on missing data; syncing the folder afterwards makes the rename itself last.
TEST_F(DownloadWriter, TheFileIsSyncedBeforeItsRenameAndTheFolderAfter)
{
    old_file();
    EXPECT_EQ(write(body_of({"new ", "content"}), m_files), "done");
    EXPECT_EQ(test_support::file_text(destination()), "new content");
    // An assertion that stops the test, since the lines below index the log. Three entries also
    // mean that one replacing rename was enough.
    ASSERT_EQ(m_files.log.size(), 3u);
    EXPECT_EQ(m_files.log[0], "sync file");
    EXPECT_TRUE(m_files.log[1].starts_with("rename .r.pdf.kelvo-download-") && m_files.log[1].ends_with(" -> r.pdf")) << m_files.log[1];
    EXPECT_EQ(m_files.log[2], "sync folder");
    EXPECT_EQ(names_in(m_dir.path()), std::vector<std::string>{"r.pdf"});
}

TEST_F(DownloadWriter, FailuresBeforeTheCommitKeepTheOldFile)
{
    struct Row {
        char const* name;
        std::map<std::string, std::map<int, int>> failures;
        bool body_fails;
        std::string error;
    };
    // In "body read" the sink takes "new" and then the body fails; the caller gets a fixed text
    // and not "connection reset". In "one taken name" the first create answers EEXIST and the next
    // attempt succeeds, which makes it the only row to end in "done".
    Row const rows[] = {
        {"body read", {}, true, "read native Dravo download response failed"},
        {"write", {{"write", {{1, ENOSPC}}}}, false, "write download file failed: No space left on device (os error 28)"},
        {"sync", {{"sync", {{1, EIO}}}}, false, "flush download file failed: Input/output error (os error 5)"},
        {"create", {{"create_new_file", {{1, EACCES}}}}, false, "create download file failed: Permission denied (os error 13)"},
        {"one taken name", {{"create_new_file", {{1, EEXIST}}}}, false, "done"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        old_file();
        ScriptedFiles files;
        files.failures = row.failures;
        auto const result = write(body_of({"new"}, row.body_fails), files);
        EXPECT_EQ(result, row.error);
        EXPECT_EQ(test_support::file_text(destination()), result == "done" ? "new" : "old");
        EXPECT_EQ(names_in(m_dir.path()), std::vector<std::string>{"r.pdf"});
    }
}

TEST_F(DownloadWriter, SixteenTakenNamesAreACollision)
{
    old_file();
    auto const next = DOWNLOAD_TEMP_SEQUENCE.load();
    // Occupies the numbers next to next + 15, the very names the writer will try. A number drawn
    // between the load and the write would shift that range and leave it a free name.
    for (std::uint64_t i = 0; i < 16; ++i)
        std::ofstream(m_dir / (".r.pdf.kelvo-download-" + std::to_string(::getpid()) + "-" + std::to_string(next + i) + ".tmp"));
    EXPECT_EQ(write(body_of({"new"}), system_download_file_system()), "create download file failed: temporary path collision");
    EXPECT_EQ(test_support::file_text(destination()), "old");
    // Sixteen occupied names plus r.pdf: the failed download must not remove files it did not
    // create.
    EXPECT_EQ(names_in(m_dir.path()).size(), 17u);
}

// When the first replacing rename fails with EBUSY, the writer inspects the destination, moves an
// old file aside to a backup name and renames again. If that fails too, it inspects once more and
// puts the backup back with a third replacing rename, unless something else now stands there.
TEST_F(DownloadWriter, CommitOutcomes)
{
    // The rows with no backups expect no name with this prefix, so they also catch a download
    // temporary left behind.
    auto const backup_prefix = ".r.pdf.kelvo-download-";
    struct Row {
        char const* name;
        bool old_exists;
        std::map<std::string, std::map<int, int>> failures;
        bool take_destination; // something appears at the destination before the restore looks
        std::string error;      // "" for success; a "*" stands for the backup's path
        std::string left;       // the destination's content, "" when absent
        std::size_t backups;    // dotted siblings left
    };
    Row const rows[] = {
        {"moved aside, then placed", true, {{"rename_replacing", {{1, EBUSY}}}}, false, "", "new", 0},
        {"no old file", false, {{"rename_replacing", {{1, EBUSY}, {2, EACCES}}}}, false,
         "save download file failed: Permission denied (os error 13)", "", 0},
        {"restored", true, {{"rename_replacing", {{1, EBUSY}, {2, EACCES}}}}, false,
         "save download file failed: Permission denied (os error 13); restored previous file", "old", 0},
        {"restore failed", true, {{"rename_replacing", {{1, EBUSY}, {2, EACCES}, {3, EIO}}}}, false,
         "save download file failed: Permission denied (os error 13); restore previous file failed: Input/output error (os error 5); "
         "backup preserved at *",
         "", 1},
        {"destination taken meanwhile", true, {{"rename_replacing", {{1, EBUSY}, {2, EACCES}}}}, true,
         "save download file failed: Permission denied (os error 13); backup preserved at *", "other", 1},
        {"moving aside fails", true, {{"rename_replacing", {{1, EBUSY}}}, {"rename_not_replacing", {{1, EPERM}}}}, false,
         "move existing download target failed: Operation not permitted (os error 1)", "old", 0},
        {"backup names taken", true,
         {{"rename_replacing", {{1, EBUSY}}},
          {"rename_not_replacing", {{1, EEXIST}, {2, EEXIST}, {3, EEXIST}, {4, EEXIST}, {5, EEXIST}, {6, EEXIST}, {7, EEXIST}, {8, EEXIST},
                                    {9, EEXIST}, {10, EEXIST}, {11, EEXIST}, {12, EEXIST}, {13, EEXIST}, {14, EEXIST}, {15, EEXIST}, {16, EEXIST}}}},
         false, "move existing download target failed: temporary path collision", "old", 0},
        {"one backup name taken", true, {{"rename_replacing", {{1, EBUSY}}}, {"rename_not_replacing", {{1, EEXIST}}}}, false, "", "new", 0},
        {"inspection fails", true, {{"rename_replacing", {{1, EBUSY}}}, {"inspect", {{1, EACCES}}}}, false,
         "inspect existing download target failed: Permission denied (os error 13)", "old", 0},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Backups kept by an earlier row would be counted in this one, so the folder is emptied
        // first.
        fs::remove_all(destination());
        for (auto const& name : names_in(m_dir.path()))
            fs::remove(m_dir / name);
        if (row.old_exists)
            old_file();
        ScriptedFiles files;
        files.failures = row.failures;
        if (row.take_destination) {
            files.before = [&](std::string const& operation, int call) {
                // The first inspection sees the old file before it is moved aside; the second
                // comes before the restore. The hook runs ahead of the real call, so that call
                // already finds "other" and the backup stays where it is.
                if (operation == "inspect" && call == 2)
                    std::ofstream(destination()) << "other";
            };
        }
        auto const result = write(body_of({"new"}), files);
        std::vector<std::string> dotted;
        for (auto const& name : names_in(m_dir.path())) {
            if (name.starts_with(backup_prefix))
                dotted.push_back(name);
        }
        // Must stop the test on a mismatch, because dotted[0] is read below when a backup is
        // expected.
        ASSERT_EQ(dotted.size(), row.backups) << result;
        auto expected = row.error.empty() ? std::string("done") : row.error;
        // The backup's name holds the process id and a sequence number, so the expected text can
        // be completed only after the run.
        if (auto star = expected.find('*'); star != std::string::npos)
            expected.replace(star, 1, (m_dir / dotted[0]).string());
        EXPECT_EQ(result, expected);
        EXPECT_EQ(fs::exists(destination()) ? test_support::file_text(destination()) : "", row.left);
        if (row.backups == 1) {
            EXPECT_EQ(test_support::file_text(m_dir / dotted[0]), "old") << "the backup holds the previous file";
        }
    }
}

} // namespace
