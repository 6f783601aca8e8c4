// Pasted files: the name rules, the batch folder and its limits, the sweep of old batches, and the file lists
// other programs put on the clipboard.
#include "attachments/clipboard_files.h"
#include "file_system/file_system.h"
#include "shell/file_uri_list.h"
#include "support/file_text.h"
#include "attachment_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace attachment_test;
using attachments::ClipboardFilePayload;

TEST(ClipboardFileName, KeepsTheFinalComponentAndReplacesWhatWindowsRefuses)
{
    struct Case {
        std::optional<std::string_view> name;
        std::string_view out;
    };
    std::string long_name(178, 'a');
    long_name.append("\xc3\xa9\xc3\xa9.txt"); // stops after the first é
    std::string const long_out = long_name.substr(0, 180);
    for (auto const& row : {
             Case{"..\\..\\evil.txt", "evil.txt"},
             Case{"a:b*c?.png", "a_b_c_.png"},
             Case{std::nullopt, "clipboard-file-7"},
             Case{"dir/sub/report.pdf", "report.pdf"},
             Case{"dir\\sub\\", "sub"},
             Case{"a/.", "a"},
             Case{"a/..", "clipboard-file-7"},
             Case{"", "clipboard-file-7"},
             Case{"/", "clipboard-file-7"},
             Case{"C:", "clipboard-file-7"},
             Case{"  spaced name.txt \t", "spaced name.txt"},
             Case{"q\"<>|.txt", "q____.txt"},
             Case{"tab\there\x7f.txt", "tab_here_.txt"},
             Case{"c1\xc2\x85x", "c1_x"},
             Case{"...hidden. . ", "hidden"},
             Case{". . .", "clipboard-file-7"},
             Case{"\xe6\x96\x87\xe4\xbb\xb6.txt", "\xe6\x96\x87\xe4\xbb\xb6.txt"},
             Case{long_name, long_out},
         }) {
        SCOPED_TRACE(std::string(row.name.value_or("<none>")));
        EXPECT_EQ(attachments::clipboard_file_name(row.name, 7), row.out);
    }
}

class ClipboardBatchTest : public ::testing::Test {
protected:
    fs::path batch_root() const { return m_root.path() / attachments::CLIPBOARD_BATCH_ROOT_NAME; }
    std::size_t batches() const
    {
        std::size_t count = 0;
        std::error_code ignored;
        for (auto it = fs::directory_iterator(batch_root(), ignored); it != fs::directory_iterator(); ++it)
            count += it->is_directory() && !it->is_symlink();
        return count;
    }

    TempDir m_root;
};

TEST_F(ClipboardBatchTest, WritesOnePrivateBatchWithNumberedSafeNames)
{
    auto paths = attachments::materialize_clipboard_files_to_temp(
        m_root.path(), {
                           {.data_base64 = "ZXZpbA==", .name = "..\\..\\evil.txt"},
                           {.data_base64 = "", .name = "a:b*c?.png"},
                           {.data_base64 = "AAEC"},
                       });
    ASSERT_TRUE(paths.has_value()) << paths.error();
    ASSERT_EQ(paths->size(), 3u);
    fs::path const batch = fs::path((*paths)[0]).parent_path();
    EXPECT_EQ(batch.parent_path(), batch_root());
    EXPECT_EQ(fs::path((*paths)[0]).filename(), "001-evil.txt");
    EXPECT_EQ(fs::path((*paths)[1]).filename(), "002-a_b_c_.png");
    EXPECT_EQ(fs::path((*paths)[2]).filename(), "003-clipboard-file-3");
    EXPECT_EQ(fs::path((*paths)[1]).parent_path(), batch);
    EXPECT_EQ(fs::file_size((*paths)[0]), 4u);
    EXPECT_EQ(fs::file_size((*paths)[2]), 3u);
    EXPECT_TRUE(batch.filename().string().starts_with(std::to_string(::getpid()) + "-"));
    struct stat info {};
    ASSERT_EQ(::stat(batch.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(batch_root().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((*paths)[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto again = attachments::materialize_clipboard_files_to_temp(m_root.path(), {{.data_base64 = "eA=="}});
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(fs::path((*again)[0]).parent_path(), batch);
}

TEST_F(ClipboardBatchTest, RefusalsWriteNothingBeforeTheFault)
{
    auto empty = attachments::materialize_clipboard_files_to_temp(m_root.path(), {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(fs::exists(batch_root()));

    auto many = attachments::materialize_clipboard_files_to_temp(
        m_root.path(), std::vector<ClipboardFilePayload>(65, {.data_base64 = "eA=="}));
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error(), "too many clipboard files");
    EXPECT_FALSE(fs::exists(batch_root()));

    auto bad = attachments::materialize_clipboard_files_to_temp(m_root.path(),
                                                                {{.data_base64 = "eA=="}, {.data_base64 = "e A="}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "decode clipboard file failed: Invalid symbol 32, offset 1.");
}

TEST_F(ClipboardBatchTest, SweepRemovesOnlyOldBatchesThatAreOurOwnFolders)
{
    fs::create_directories(batch_root());
    auto const old_batch = batch_root() / "1-1";
    auto const recent_batch = batch_root() / "2-2";
    auto const outside = m_root.path() / "outside";
    write_test_file(old_batch / "f.txt");
    write_test_file(recent_batch / "f.txt");
    write_test_file(outside / "keep.txt");
    write_test_file(batch_root() / "old-plain-file", "x", days(30));
    fs::create_directory_symlink(outside, batch_root() / "linked");
    age_path(old_batch, days(8));
    age_path(recent_batch, days(6));
    age_path(outside, days(30));
    age_path(batch_root() / "linked", days(30));

    auto paths = attachments::materialize_clipboard_files_to_temp(m_root.path(), {{.data_base64 = "eA=="}});
    ASSERT_TRUE(paths.has_value()) << paths.error();
    EXPECT_FALSE(fs::exists(old_batch));
    EXPECT_TRUE(fs::exists(recent_batch / "f.txt"));
    EXPECT_TRUE(fs::is_symlink(batch_root() / "linked"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(batch_root() / "old-plain-file"));
    EXPECT_EQ(batches(), 2u);
}

TEST_F(ClipboardBatchTest, ABatchRootThatIsALinkIsRefused)
{
    fs::create_directory(m_root.path() / "elsewhere");
    fs::create_directory_symlink(m_root.path() / "elsewhere", batch_root());
    auto paths = attachments::materialize_clipboard_files_to_temp(m_root.path(), {{.data_base64 = "eA=="}});
    ASSERT_FALSE(paths.has_value());
    EXPECT_TRUE(paths.error().starts_with("create clipboard temp dir failed: ")) << paths.error();
    EXPECT_TRUE(fs::is_empty(m_root.path() / "elsewhere"));
}

// The root is swapped for a link to a decoy at the sweep's first removal: the rest of the sweep and the new batch
// stay in the folder that was opened, and the decoy's old-looking batches are neither removed nor added to.
TEST_F(ClipboardBatchTest, ARootSwappedForALinkDuringTheSweepRedirectsNothing)
{
    auto const decoy = m_root.path() / "decoy";
    auto const aside = m_root.path() / "aside";
    for (auto const& folder : {batch_root(), decoy}) {
        for (char const* batch : {"1-1", "3-3"}) {
            write_test_file(folder / batch / "f.txt");
            age_path(folder / batch, days(9));
        }
    }
    bool swapped = false;
    file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const&) {
        if (step == file_system::WriteStep::Unlink && !swapped) {
            swapped = true;
            fs::rename(batch_root(), aside);
            fs::create_directory_symlink(decoy, batch_root());
        }
        return true;
    });
    auto paths = attachments::materialize_clipboard_files_to_temp(m_root.path(), {{.data_base64 = "eA=="}});
    file_system::set_write_step_hook({});
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(paths.has_value()) << paths.error();
    EXPECT_TRUE(fs::exists(decoy / "1-1" / "f.txt"));
    EXPECT_TRUE(fs::exists(decoy / "3-3" / "f.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(decoy), fs::directory_iterator()), 2);
    EXPECT_FALSE(fs::exists(aside / "1-1"));
    EXPECT_FALSE(fs::exists(aside / "3-3"));
    EXPECT_TRUE(fs::exists(aside / fs::path((*paths)[0]).parent_path().filename() / fs::path((*paths)[0]).filename()));
}

} // namespace

namespace {

TEST(ClipboardFileLists, KeepOnlyLocalFileUrisDecoded)
{
    struct Case {
        char const* what;
        std::string text;
        std::vector<std::string> uri_list;
        std::vector<std::string> gnome;
    };
    std::vector<Case> const cases{
        {"two files, one with a space, CRLF", "file:///tmp/a.txt\r\nfile:///tmp/my%20notes.md\r\n",
         {"/tmp/a.txt", "/tmp/my notes.md"}, {}},
        {"comments, other schemes and hosts skipped",
         "# copied\nhttp://example.com/x\nfile://other-host/etc/passwd\nfile://localhost/srv/b\nsmb://s/c\n",
         {"/srv/b"}, {}},
        {"gnome copy", "copy\nfile:///home/u/%C3%A9t%C3%A9.png", {"/home/u/\xc3\xa9t\xc3\xa9.png"},
         {"/home/u/\xc3\xa9t\xc3\xa9.png"}},
        {"gnome cut", "cut\nfile:///a\nfile:///b", {"/a", "/b"}, {"/a", "/b"}},
        {"upper-case scheme", "FILE:///x", {"/x"}, {}},
        {"broken escapes, NUL, non-UTF-8, relative, query",
         std::string("file:///a%2\nfile:///a%zz\nfile:///a%00b\nfile:///%FF\nfile:a\nfile://\nfile:///q?x=1\n"
                     "file:///raw\x01\nfile:///nul\0b\n", 107),
         {}, {}},
        {"an encoded slash stays a separator", "file:///a%2Fb", {"/a/b"}, {}},
        {"no action line", "file:///a\n", {"/a"}, {}},
        {"empty", "", {}, {}},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(shell::uri_list_paths(row.text), row.uri_list);
        EXPECT_EQ(shell::gnome_copied_files_paths(row.text), row.gnome);
    }
}

TEST_F(ClipboardBatchTest, TheClipboardOfferGivesItsFilesElseOneImage)
{
    std::string const png("\x89PNG\r\n\x1a\nrest", 12);
    shell::ClipboardOffer both{.gnome_copied_files = "copy\nfile:///from/manager", .uri_list = "file:///from/list",
                               .png = png};
    EXPECT_EQ(attachments::clipboard_file_paths_to_temp(m_root.path(), both).value(),
              std::vector<std::string>{"/from/manager"});
    EXPECT_EQ(batches(), 0u);

    shell::ClipboardOffer listed{.gnome_copied_files = "copy\nhttp://x/", .uri_list = "file:///from/list"};
    EXPECT_EQ(attachments::clipboard_file_paths_to_temp(m_root.path(), listed).value(),
              std::vector<std::string>{"/from/list"});

    shell::ClipboardOffer image{.uri_list = "https://example.com/a.png", .png = png};
    auto const written = attachments::clipboard_file_paths_to_temp(m_root.path(), image);
    ASSERT_TRUE(written.has_value()) << written.error();
    ASSERT_EQ(written->size(), 1u);
    EXPECT_EQ(fs::path(written->front()).filename(), "001-clipboard-image.png");
    EXPECT_EQ(fs::path(written->front()).parent_path().parent_path(), batch_root());
    EXPECT_EQ(test_support::file_text(written->front()), png);

    EXPECT_EQ(attachments::clipboard_file_paths_to_temp(m_root.path(), {}).value(), std::vector<std::string>{});
    EXPECT_EQ(batches(), 1u);
}

} // namespace
