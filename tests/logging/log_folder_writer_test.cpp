#include "logging/log_folder_writer.h"

#include "logging/log_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>
#include <utility>

namespace {

namespace fs = std::filesystem;
using log_test::file_names;
using log_test::read_file;
using log_test::write_file;

std::string const KEY = "UTC+0800_2025-03-04-05-06Z";

std::string line_of(std::size_t size) { return std::string(size - 1, 'o') + "\n"; }

void append_to(logging::LogFolderWriter& writer, fs::path const& folder, std::string const& batch)
{
    auto appended = writer.append(folder, batch);
    ASSERT_TRUE(appended.has_value()) << appended.error();
}

// Runs every case with the folder watch (listing reused between batches) and without it (listing every batch):
// the files must come out the same.
class LogFolderWriterTest : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<logging::LogFolderWriter> make_writer(std::uint64_t rotation = 100, logging::RemoveFile remove = {})
    {
        logging::LogFolderWriterOptions options;
        options.rotation_bytes = rotation;
        options.file_key = [key = m_key] { return *key; };
        options.watch_folder = GetParam();
        if (remove)
            options.remove = std::move(remove);
        return std::make_unique<logging::LogFolderWriter>(std::move(options));
    }
    void append(logging::LogFolderWriter& writer, std::string const& batch)
    {
        auto appended = writer.append(m_folder, batch);
        ASSERT_TRUE(appended.has_value()) << appended.error();
    }
    // A file of one line, `size` bytes with its line end, last written `age` seconds ago.
    void existing(std::string const& name, std::size_t size, int age)
    {
        write_file(m_folder / name, line_of(size));
        log_test::age_file(m_folder / name, age);
    }

    log_test::TempDir m_dir;
    fs::path m_folder = m_dir.path() / "home" / "logs";
    std::shared_ptr<std::string> m_key = std::make_shared<std::string>(KEY);
};

TEST_P(LogFolderWriterTest, FirstBatchCreatesTheFolderAndTheKeyedFile)
{
    auto writer = make_writer();
    append(*writer, "one\n");
    EXPECT_EQ(file_names(m_folder), (std::set<std::string>{KEY + ".log"}));
    EXPECT_EQ(read_file(m_folder / (KEY + ".log")), "one\n");
}

TEST_P(LogFolderWriterTest, RotatesPastTheThreshold)
{
    auto writer = make_writer(100);
    append(*writer, std::string(60, 'a'));
    append(*writer, std::string(40, 'b')); // exactly at the threshold: same file
    EXPECT_EQ(fs::file_size(m_folder / (KEY + ".log")), 100u);
    append(*writer, "c"); // one byte more: a new file in the same minute
    append(*writer, "d");
    EXPECT_EQ(file_names(m_folder), (std::set<std::string>{KEY + ".log", KEY + "-1.log"}));
    EXPECT_EQ(read_file(m_folder / (KEY + "-1.log")), "cd");
}

TEST_P(LogFolderWriterTest, NextIndexFollowsTheLargest)
{
    existing(KEY + ".log", 100, 20);
    existing(KEY + "-3.log", 100, 10);
    auto writer = make_writer(100);
    append(*writer, "x");
    EXPECT_TRUE(fs::exists(m_folder / (KEY + "-4.log")));
}

TEST_P(LogFolderWriterTest, BatchLargerThanTheThresholdGetsItsOwnFile)
{
    auto writer = make_writer(100);
    append(*writer, "small");
    append(*writer, std::string(150, 'L'));
    append(*writer, "after");
    EXPECT_EQ(read_file(m_folder / (KEY + ".log")), "small");
    EXPECT_EQ(read_file(m_folder / (KEY + "-1.log")), std::string(150, 'L'));
    EXPECT_EQ(read_file(m_folder / (KEY + "-2.log")), "after");
}

TEST_P(LogFolderWriterTest, CurrentFormBeatsLegacyAndOddNamesAreLeftAlone)
{
    existing("2025-09-09-09-09.log", 10, 30);                  // legacy, later minute, still sorts first
    existing("UTC+0800_2020-01-01-00-00Z.log", 10, 40);
    existing("UTC+0800_2030-01-01-00-00Z-0.log", 10, 50);       // -0 is not a log name
    existing("2030-01-01-00-0.log", 10, 60);                    // 15-character stem
    fs::create_directories(m_folder / "UTC+0800_2031-01-01-00-00Z.log");
    auto writer = make_writer(100);
    append(*writer, "new");
    EXPECT_EQ(read_file(m_folder / "UTC+0800_2020-01-01-00-00Z.log"), line_of(10) + "new");
    for (auto name : {"UTC+0800_2030-01-01-00-00Z-0.log", "2030-01-01-00-0.log", "UTC+0800_2031-01-01-00-00Z.log"})
        EXPECT_TRUE(fs::exists(m_folder / name)) << name;
}

TEST_P(LogFolderWriterTest, KeepsThreeFilesByLastWriteTime)
{
    existing("UTC+0800_2025-01-01-00-00Z.log", 10, 40);
    existing("UTC+0800_2025-01-02-00-00Z.log", 10, 30);
    existing("UTC+0800_2025-01-03-00-00Z.log", 10, 20);
    existing("UTC+0800_2025-01-04-00-00Z.log", 10, 10);
    auto writer = make_writer(100);
    append(*writer, "x");
    EXPECT_EQ(file_names(m_folder), (std::set<std::string>{"UTC+0800_2025-01-02-00-00Z.log",
                                                           "UTC+0800_2025-01-03-00-00Z.log",
                                                           "UTC+0800_2025-01-04-00-00Z.log"}));
}

TEST_P(LogFolderWriterTest, NewFileCountsAfterTheNextWrite)
{
    for (int day = 1; day <= 5; ++day)
        existing("UTC+0800_2025-01-0" + std::to_string(day) + "-00-00Z.log", 100, 60 - day * 10);
    auto writer = make_writer(100);
    append(*writer, "x"); // the newest is full: a new file, and the five listed become three
    EXPECT_EQ(file_names(m_folder).size(), 4u);
    EXPECT_TRUE(fs::exists(m_folder / (KEY + ".log")));
    EXPECT_FALSE(fs::exists(m_folder / "UTC+0800_2025-01-01-00-00Z.log"));
    EXPECT_FALSE(fs::exists(m_folder / "UTC+0800_2025-01-02-00-00Z.log"));
    append(*writer, "y");
    EXPECT_EQ(file_names(m_folder), (std::set<std::string>{"UTC+0800_2025-01-04-00-00Z.log",
                                                           "UTC+0800_2025-01-05-00-00Z.log", KEY + ".log"}));
    EXPECT_EQ(read_file(m_folder / (KEY + ".log")), "xy");
}

TEST_P(LogFolderWriterTest, UndeletableFileIsSkipped)
{
    existing("UTC+0800_2025-01-01-00-00Z.log", 10, 40);
    existing("UTC+0800_2025-01-02-00-00Z.log", 10, 30);
    existing("UTC+0800_2025-01-03-00-00Z.log", 10, 20);
    existing("UTC+0800_2025-01-04-00-00Z.log", 10, 10);
    std::string const locked = "UTC+0800_2025-01-01-00-00Z.log";
    auto writer = make_writer(100, [&](int folder, std::string const& name) {
        return name != locked && logging::remove_log_file(folder, name);
    });
    append(*writer, "x");
    EXPECT_EQ(file_names(m_folder), (std::set<std::string>{"UTC+0800_2025-01-01-00-00Z.log",
                                                           "UTC+0800_2025-01-03-00-00Z.log",
                                                           "UTC+0800_2025-01-04-00-00Z.log"}));
    EXPECT_EQ(read_file(m_folder / "UTC+0800_2025-01-04-00-00Z.log"), line_of(10) + "x");
}

// A decoy folder of old log-named files stands where the log folder's link points: planted before the first
// record, or swapped in for the real folder after it was listed, at the first removal. Retention removes nothing
// of the decoy; a swapped-away folder is still the one kept to three files.
TEST_P(LogFolderWriterTest, RetentionNeverRemovesThroughALinkedFolder)
{
    enum class Swap { BeforeTheFirstRecord, AtTheFirstRemoval };
    for (auto const swap : {Swap::BeforeTheFirstRecord, Swap::AtTheFirstRemoval}) {
        SCOPED_TRACE(swap == Swap::BeforeTheFirstRecord ? "before the first record" : "at the first removal");
        log_test::TempDir dir;
        auto const folder = dir.path() / "home" / "logs";
        auto const decoy = dir.path() / "decoy";
        auto const aside = dir.path() / "aside";
        std::set<std::string> old_names;
        for (int day = 1; day <= 4; ++day) {
            auto const name = "UTC+0800_2025-01-0" + std::to_string(day) + "-00-00Z.log";
            old_names.insert(name);
            write_file(decoy / name, line_of(10));
            log_test::age_file(decoy / name, 50 - day * 10);
            write_file(folder / name, line_of(10));
            log_test::age_file(folder / name, 50 - day * 10);
        }
        if (swap == Swap::BeforeTheFirstRecord) {
            fs::rename(folder, aside);
            fs::create_directory_symlink(decoy, folder);
        }
        bool swapped = false;
        auto writer = make_writer(100, [&](int held, std::string const& name) {
            if (swap == Swap::AtTheFirstRemoval && !swapped) {
                swapped = true;
                fs::rename(folder, aside);
                fs::create_directory_symlink(decoy, folder);
            }
            return logging::remove_log_file(held, name);
        });
        (void)writer->append(folder, "x"); // through the link the record itself may go either way
        for (auto const& name : old_names)
            EXPECT_TRUE(fs::exists(decoy / name)) << name;
        if (swap == Swap::AtTheFirstRemoval) {
            EXPECT_TRUE(swapped);
            EXPECT_EQ(file_names(aside).size(), 3u);
        }
    }
}

TEST_P(LogFolderWriterTest, OffsetChangeDoesNotStrandTheNewFile)
{
    // Daylight saving ended between two files: the new key has a smaller offset text but a later UTC minute.
    existing("UTC+0100_2025-10-26-00-59Z.log", 100, 10);
    *m_key = "UTC+0000_2025-10-26-01-30Z";
    auto writer = make_writer(100);
    for (auto batch : {"a", "b", "c"})
        append(*writer, batch);
    EXPECT_EQ(file_names(m_folder),
              (std::set<std::string>{"UTC+0100_2025-10-26-00-59Z.log", "UTC+0000_2025-10-26-01-30Z.log"}));
    EXPECT_EQ(read_file(m_folder / "UTC+0000_2025-10-26-01-30Z.log"), "abc");
}

TEST_P(LogFolderWriterTest, SeesFilesOfAnotherWriter)
{
    auto mine = make_writer(1000);
    auto other = make_writer(1000); // stands for the desktop-action helper writing the same folder
    append(*mine, "1\n");
    *m_key = "UTC+0800_2025-03-04-05-07Z";
    write_file(m_folder / (*m_key + ".log"), "other\n");
    append(*mine, "2\n");
    EXPECT_EQ(read_file(m_folder / (*m_key + ".log")), "other\n2\n");
    append(*other, "3\n");
    append(*mine, "4\n");
    EXPECT_EQ(read_file(m_folder / (*m_key + ".log")), "other\n2\n3\n4\n");

    fs::remove(m_folder / (*m_key + ".log"));
    append(*mine, "5\n"); // the current file was deleted under us: back to the previous one
    EXPECT_EQ(read_file(m_folder / (KEY + ".log")), "1\n5\n");

    fs::rename(m_dir.path() / "home", m_dir.path() / "moved");
    append(*mine, "6\n"); // the folder itself went away: it is created again
    EXPECT_EQ(read_file(m_folder / (*m_key + ".log")), "6\n");
}

TEST_P(LogFolderWriterTest, ListsOnlyWhenTheFolderChanged)
{
    auto writer = make_writer(1'000'000);
    for (int i = 0; i < 50; ++i)
        append(*writer, "line\n");
    EXPECT_EQ(fs::file_size(m_folder / (KEY + ".log")), 250u);
    // The first batch lists, the one after creating the file lists again; then the listing is reused.
    EXPECT_EQ(writer->listings(), GetParam() ? 2u : 50u);
}

// A folder further up the path renamed, or swapped for a link to another place: the records follow the path.
// What else happens in the folders above changes nothing.
TEST_P(LogFolderWriterTest, FollowsThePathWhateverHappensAboveTheFolder)
{
    auto writer = make_writer(1'000'000);
    append(*writer, "1");
    append(*writer, "2");
    write_file(m_dir.path() / "unrelated.txt", "x");
    fs::create_directory(m_dir.path() / "home" / "sibling");
    append(*writer, "2");
    EXPECT_EQ(writer->listings(), GetParam() ? 2u : 3u) << "entries beside the path are no change";

    fs::rename(m_dir.path(), m_dir.path().string() + "-moved"); // two levels above the folder
    fs::create_directories(m_dir.path() / "other");
    fs::create_directory_symlink(m_dir.path() / "other", m_dir.path() / "home");
    append(*writer, "3");
    append(*writer, "3"); // a new file makes the writer list once more; from here on it trusts the listing
    EXPECT_EQ(read_file(m_dir.path() / "other" / "logs" / (KEY + ".log")), "33");

    fs::remove(m_dir.path() / "home"); // the link swapped for a real folder
    append(*writer, "4");
    EXPECT_EQ(read_file(m_folder / (KEY + ".log")), "4");
    EXPECT_EQ(read_file(m_dir.path() / "other" / "logs" / (KEY + ".log")), "33");
    fs::remove_all(m_dir.path().string() + "-moved");
}

// The folder renamed away by someone else just before a record: the record still goes to the folder the path
// names. Another thread or process makes the change; the record follows a call that waited for it.
TEST_P(LogFolderWriterTest, ARenameByAnotherThreadOrProcessIsSeenByTheNextRecord)
{
    enum class Actor { OtherThread, OtherProcess, ThisThreadAfterOthers };
    auto const move_away = [this](std::string const& to) { fs::rename(m_dir.path() / "home", m_dir.path() / to); };
    int round = 0;
    for (auto actor : {Actor::OtherThread, Actor::OtherProcess, Actor::ThisThreadAfterOthers}) {
        SCOPED_TRACE(static_cast<int>(actor));
        auto writer = make_writer(1'000'000);
        append(*writer, "a");
        append(*writer, "b"); // the listing is trusted from here on
        append(*writer, "b"); // and this thread is the one the watch signals
        std::string const away = "moved-" + std::to_string(++round);
        if (actor == Actor::OtherThread) {
            std::thread(move_away, away).join();
        } else if (actor == Actor::OtherProcess) {
            std::string const from = (m_dir.path() / "home").string();
            std::string const to = (m_dir.path() / away).string();
            pid_t const child = fork();
            ASSERT_GE(child, 0);
            if (child == 0)
                _exit(::rename(from.c_str(), to.c_str()) == 0 ? 0 : 1);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_EQ(status, 0);
        } else {
            // Another thread logged last, so the notice goes to it; this thread still sees the change at once.
            std::thread([&] { append(*writer, "c"); }).join();
            move_away(away);
        }
        append(*writer, "d");
        EXPECT_EQ(read_file(m_folder / (KEY + ".log")), "d");
        fs::remove_all(m_dir.path() / "home");
    }
}

// Another process appending to the current file counts against the threshold within a few batches.
TEST_P(LogFolderWriterTest, AnotherWritersAppendsCountAgainstTheThreshold)
{
    auto writer = make_writer(1000);
    append(*writer, "a");
    std::ofstream(m_folder / (KEY + ".log"), std::ios::app) << std::string(990, 'o');
    for (unsigned i = 0; i < logging::SIZE_CHECK_INTERVAL + 1; ++i)
        append(*writer, "b");
    EXPECT_LE(fs::file_size(m_folder / (KEY + ".log")), 1000u);
    EXPECT_TRUE(fs::exists(m_folder / (KEY + "-1.log")));
}

TEST_P(LogFolderWriterTest, FileSystemErrorsAreReported)
{
    write_file(m_dir.path() / "home", "a file where the folder should be");
    auto writer = make_writer();
    auto appended = writer->append(m_folder, "x");
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), "Not a directory");
}

// Every line of the file, each of which must be one whole record of the form {"n":...}.
static std::vector<std::string> lines_in(fs::path const& path)
{
    std::vector<std::string> lines;
    std::string text = read_file(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the file ends mid-line";
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A record torn by a killed writer (of an earlier run or another process) gets its line ended before the next.
TEST_P(LogFolderWriterTest, ATornLineIsEndedBeforeTheNextRecord)
{
    write_file(m_folder / (KEY + ".log"), "{\"n\":1}\n{\"n\":2,\"mess");
    auto writer = make_writer(1000);
    append(*writer, "{\"n\":3}\n");
    append(*writer, "{\"n\":4}\n");
    EXPECT_EQ(lines_in(m_folder / (KEY + ".log")),
              (std::vector<std::string>{"{\"n\":1}", "{\"n\":2,\"mess", "{\"n\":3}", "{\"n\":4}"}));
}

// A write that stops part-way (a full disk) leaves nothing of its batch behind, and the next batch is whole.
TEST_P(LogFolderWriterTest, AFailedWriteIsCutBackToWhereItBegan)
{
    struct Seam {
        bool armed = false;
        std::size_t short_write = 0; // bytes that get through before the disk is full
    };
    for (std::size_t short_write : {0, 5, 8}) {
        SCOPED_TRACE(short_write);
        log_test::TempDir dir;
        auto folder = dir.path() / "logs";
        auto seam = std::make_shared<Seam>();
        logging::LogFolderWriterOptions options;
        options.file_key = [] { return KEY; };
        options.watch_folder = GetParam();
        options.write_bytes = [seam](int fd, void const* data, std::size_t size) -> ssize_t {
            if (!seam->armed)
                return ::write(fd, data, size);
            if (seam->short_write > 0) {
                auto part = std::exchange(seam->short_write, 0);
                return ::write(fd, data, std::min(size, part));
            }
            seam->armed = false;
            errno = ENOSPC;
            return -1;
        };
        logging::LogFolderWriter writer(std::move(options));
        ASSERT_TRUE(writer.append(folder, "{\"n\":1}\n").has_value());
        *seam = Seam{true, short_write};
        auto failed = writer.append(folder, "{\"n\":22}\n");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), "No space left on device");
        EXPECT_EQ(read_file(folder / (KEY + ".log")), "{\"n\":1}\n");
        ASSERT_TRUE(writer.append(folder, "{\"n\":3}\n").has_value());
        EXPECT_EQ(lines_in(folder / (KEY + ".log")), (std::vector<std::string>{"{\"n\":1}", "{\"n\":3}"}));
    }
}

// The current file's name held by a FIFO (with a reader or without) or a link fails that batch at once.
TEST_P(LogFolderWriterTest, ANonRegularCurrentFileIsAnErrorNotAWait)
{
    fs::create_directories(m_folder);
    auto current = m_folder / (KEY + ".log");
    ASSERT_EQ(mkfifo(current.c_str(), 0600), 0);
    auto writer = make_writer(1000);
    auto unread = writer->append(m_folder, "x\n");
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error(), "log file is not a regular file");

    int reader = open(current.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto read = writer->append(m_folder, "x\n");
    close(reader);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "log file is not a regular file");

    fs::remove(current);
    write_file(m_dir.path() / "outside.txt", "");
    fs::create_symlink(m_dir.path() / "outside.txt", current);
    auto linked = writer->append(m_folder, "x\n");
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error(), "Too many levels of symbolic links");
    EXPECT_EQ(read_file(m_dir.path() / "outside.txt"), "");
}

// The log folder swapped for a link to a decoy after it was listed and before the file is opened, or between two
// records: no record reaches the decoy and nothing of it changes; what was written stays in the folder held.
TEST_P(LogFolderWriterTest, ASwappedFolderNeverRedirectsARecord)
{
    enum class Swap { BeforeTheFileIsOpened, BetweenTwoRecords };
    struct Case {
        Swap swap;
        char const* name;
        std::string kept; // what the folder swapped away holds at the end
    };
    Case const cases[] = {
        {Swap::BeforeTheFileIsOpened, "before the file is opened", "1\n"},
        {Swap::BetweenTwoRecords, "between two records", "1\n1\n"},
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.name);
        log_test::TempDir dir;
        auto const folder = dir.path() / "home" / "logs";
        auto const decoy = dir.path() / "decoy";
        auto const aside = dir.path() / "aside";
        // The decoy holds a file of the current name too, which an open through the link would append to.
        write_file(decoy / (KEY + ".log"), "decoy\n");
        write_file(decoy / "other.txt", "decoy\n");
        bool swapped = false;
        auto const swap_now = [&] {
            fs::rename(folder, aside);
            fs::create_directory_symlink(decoy, folder);
            swapped = true;
        };
        logging::LogFolderWriterOptions options;
        options.rotation_bytes = 1000;
        options.watch_folder = GetParam();
        options.file_key = [&] {
            if (one.swap == Swap::BeforeTheFileIsOpened && !swapped)
                swap_now();
            return KEY;
        };
        logging::LogFolderWriter writer(std::move(options));
        if (one.swap == Swap::BetweenTwoRecords) {
            append_to(writer, folder, "1\n");
            append_to(writer, folder, "1\n"); // the listing is trusted from here on
            swap_now();
        } else {
            (void)writer.append(folder, "1\n");
        }
        EXPECT_FALSE(writer.append(folder, "2\n").has_value()) << "the folder is a link now";
        ASSERT_TRUE(swapped);
        EXPECT_EQ(file_names(decoy), (std::set<std::string>{KEY + ".log", "other.txt"}));
        EXPECT_EQ(read_file(decoy / (KEY + ".log")), "decoy\n");
        EXPECT_EQ(read_file(decoy / "other.txt"), "decoy\n");
        EXPECT_EQ(read_file(aside / (KEY + ".log")), one.kept);
    }
}

TEST(LogFolderWriterRealSize, RotatesAtFiveMebibytes)
{
    log_test::TempDir dir;
    auto folder = dir.path() / "logs";
    logging::LogFolderWriterOptions options;
    options.file_key = [] { return KEY; };
    logging::LogFolderWriter writer(std::move(options));
    std::string const mebibyte(1 << 20, 'm');
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(writer.append(folder, mebibyte).has_value());
    EXPECT_EQ(fs::file_size(folder / (KEY + ".log")), 5'242'880u) << "exactly at the threshold stays in the file";
    ASSERT_TRUE(writer.append(folder, "1").has_value());
    EXPECT_EQ(read_file(folder / (KEY + "-1.log")), "1");
    ASSERT_TRUE(writer.append(folder, std::string(5'242'880, 'x')).has_value());
    EXPECT_EQ(fs::file_size(folder / (KEY + "-2.log")), 5'242'880u);
    EXPECT_EQ(file_names(folder), (std::set<std::string>{KEY + ".log", KEY + "-1.log", KEY + "-2.log"}));
}

INSTANTIATE_TEST_SUITE_P(WatchModes, LogFolderWriterTest, ::testing::Values(true, false),
                         [](auto const& info) { return info.param ? "watched" : "unwatched"; });

} // namespace
