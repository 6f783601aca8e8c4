/*
 * Runs the atomic file writer against a real temporary folder and judges it by its result or
 * error, the bytes at the target and the names left in the folder. The fixture makes a new folder
 * for each test and removes it afterwards. Two tests pass their own source of temporary names to
 * the detail variant, so that a name collision can be forced. The umask, the current folder, the
 * file size limit and the signal handler belong to the whole process, so a test that changes one
 * restores it before asserting on the write.
 */
#include "file_system/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a match with non-empty text also
// proves that the file exists.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(fs::path const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

// Sorted because directory order is unspecified. Names starting with a dot are listed too, so a
// hidden leftover shows up.
std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class AtomicFile : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so it needs a mutable buffer.
        std::string pattern = (fs::temp_directory_path() / "atomic-file-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << errno;
        m_folder = pattern;
    }
    void TearDown() override
    {
        // One test takes write permission from the folder; without it a user other than root could
        // not unlink the entries inside.
        fs::permissions(m_folder, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(m_folder);
    }

    fs::path m_folder;
};

TEST_F(AtomicFile, CreatesAndReplacesWithExactModeAndNoLeftovers)
{
    auto const target = m_folder / "settings.json";
    auto const created = atomic_file::write_file_atomically(target, std::string_view("{\"a\":1}"));
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ(read_text(target), "{\"a\":1}");

    // A mode that the usual umask would narrow must still come out exactly.
    mode_t const previous_umask = ::umask(077);
    // The zero byte and 0xff show that the contents are taken by length and unconverted. The
    // expected string needs its explicit length of 5, or it would stop after "new".
    std::vector<std::uint8_t> const bytes { 'n', 'e', 'w', 0, 0xff };
    auto const replaced = atomic_file::write_file_atomically(target, bytes, 0640);
    ::umask(previous_umask);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message();

    EXPECT_EQ(read_text(target), std::string("new\0\xff", 5));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // With the umask at 077 a plain create would turn 0640 into 0600. The mask 07777 also catches
    // stray setuid, setgid and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(m_folder), std::vector<std::string> { "settings.json" });
}

TEST_F(AtomicFile, EmptyContentsAndRelativeTargetInCurrentFolder)
{
    auto const previous = fs::current_path();
    fs::current_path(m_folder);
    // A bare name has an empty parent_path(), so the folder to work in has to be the current one.
    auto const written = atomic_file::write_file_atomically("plain.txt", std::string_view(), 0600);
    fs::current_path(previous);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(fs::file_size(m_folder / "plain.txt"), 0u);
    EXPECT_EQ(fs::status(m_folder / "plain.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AtomicFile, TargetIsAFolderLeavesItAndNoTemporary)
{
    auto const target = m_folder / "state";
    fs::create_directory(target);
    write_text(target / "inside", "kept");

    // A file cannot be renamed onto a folder, so the failure comes at the last step, when a
    // temporary already exists and has to be removed.
    auto const written = atomic_file::write_file_atomically(target, std::string_view("x"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().call, "rename");
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_text(target / "inside"), "kept");
    EXPECT_EQ(names_in(m_folder), std::vector<std::string> { "state" });
}

TEST_F(AtomicFile, UnusableFolderGivesOpenErrorAndTouchesNothing)
{
    struct Row {
        char const* name;
        fs::path target;
        int error_number;
    };
    write_text(m_folder / "a-file", "plain");
    Row const rows[] = {
        { "missing_folder", m_folder / "missing" / "target", ENOENT },
        { "folder_is_a_file", m_folder / "a-file" / "target", ENOTDIR },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const written = atomic_file::write_file_atomically(row.target, std::string_view("x"));
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().call, "open");
        EXPECT_EQ(written.error().error_number, row.error_number);
    }
    EXPECT_EQ(read_text(m_folder / "a-file"), "plain");
    EXPECT_EQ(names_in(m_folder), std::vector<std::string> { "a-file" });
}

TEST_F(AtomicFile, ReadOnlyFolderKeepsTheOldTarget)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    auto const target = m_folder / "target";
    write_text(target, "old");
    // Search permission stays, so the old target can still be read, and the file itself is still
    // writable. The refusal therefore comes from creating a new name in the folder.
    fs::permissions(m_folder, fs::perms::owner_read | fs::perms::owner_exec);

    auto const written = atomic_file::write_file_atomically(target, std::string_view("new"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().error_number, EACCES);
    EXPECT_EQ(read_text(target), "old");
}

TEST_F(AtomicFile, DefaultTemporaryNamesAreRandomHiddenSiblings)
{
    // Conventional temporary names an attacker might plant links at; none of them may be used.
    auto const victim = m_folder / "victim";
    write_text(victim, "victim");
    auto const target = m_folder / "target";
    for (auto const* name : { "target.tmp", ".target.tmp", "target~", "target.new", ".target.tmp-0000000000000000" })
        fs::create_symlink(victim, m_folder / name);

    auto const written = atomic_file::write_file_atomically(target, std::string_view("payload"));
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(read_text(target), "payload");
    EXPECT_EQ(read_text(victim), "victim");
    // The victim, the target and the five links make 7; an eighth name would be a leftover
    // temporary.
    EXPECT_EQ(names_in(m_folder).size(), 7u);
}

TEST_F(AtomicFile, PlantedLinkAtTheTemporaryNameIsNeverFollowed)
{
    auto const victim = m_folder / "victim";
    write_text(victim, "victim");
    fs::create_symlink(victim, m_folder / "taken");
    fs::create_symlink(m_folder / "nowhere", m_folder / "dangling");
    auto const target = m_folder / "target";
    write_text(target, "old");

    // The first two names are occupied by links and the third is free, so exactly three are drawn;
    // at() would throw on a fourth. Opening "dangling" without exclusive creation would make
    // "nowhere".
    std::vector<std::string> const names { "taken", "dangling", "free" };
    std::size_t next = 0;
    auto const written = atomic_file::detail::write_file_atomically_with_names(
        target, std::vector<std::uint8_t> { 'n', 'e', 'w' }, 0644, [&] { return names.at(next++); });
    ASSERT_TRUE(written.has_value()) << written.error().message();

    EXPECT_EQ(next, 3u);
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(read_text(victim), "victim");
    EXPECT_TRUE(fs::is_symlink(m_folder / "taken"));
    EXPECT_FALSE(fs::exists(m_folder / "nowhere"));
    EXPECT_FALSE(fs::exists(m_folder / "free"));
}

TEST_F(AtomicFile, EveryTemporaryNameTakenIsAnError)
{
    fs::create_symlink(m_folder / "nowhere", m_folder / "taken");
    auto const target = m_folder / "target";
    write_text(target, "old");
    // The same taken name comes back on every draw, so the call has to give up after a bounded
    // number of tries for this test to end.
    auto const written = atomic_file::detail::write_file_atomically_with_names(
        target, std::vector<std::uint8_t> { 'x' }, 0644, [] { return std::string("taken"); });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().error_number, EEXIST);
    EXPECT_EQ(read_text(target), "old");
    EXPECT_FALSE(fs::exists(m_folder / "nowhere"));
}

} // namespace

namespace {

// Fails the write itself (EFBIG past the file size limit) to show the temporary is removed and the target kept.
TEST_F(AtomicFile, FailedWriteRemovesTheTemporaryAndKeepsTheTarget)
{
    auto const target = m_folder / "target";
    write_text(target, "old");

    rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // The default action of SIGXFSZ ends the process; ignored, it lets the write return EFBIG
    // instead.
    auto const previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // Lowering just the soft limit lets it be raised again without privilege. Of the 24 bytes, 4
    // fit; a write starting at that offset fails, so a partly filled temporary has to be cleaned
    // up.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto const written = atomic_file::write_file_atomically(target, std::string_view("far more than four bytes"));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().call, "write");
    EXPECT_EQ(written.error().error_number, EFBIG);
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(names_in(m_folder), std::vector<std::string> { "target" });
}

} // namespace
