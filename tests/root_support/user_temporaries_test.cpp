// The journal of temporaries settled as a start does, from records the test writes itself beside owner records
// naming a process that is gone (or this one, still running). A record names only a target and what its writer
// makes the names from, so hand-written records that name the user's own files, by the older form's paths or by
// a target, touch none of them and are dropped; a stopped export's backup comes back only while its partial is
// still there, a stopped template save's only while the file is missing, and a record whose folder is out of
// reach at one start is settled at a later one.
#include "root_support/user_temporaries.h"

#include "logging/app_home.h"
#include "platform/owned_entries.h"
#include "support/environment_override.h"
#include "support/file_text.h"
#include "support/owner_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The prefix is followed by 32 hex digits. A row below cuts this short to "export_0123" and
// expects the record to be dropped without effect.
constexpr char const* NONCE = "export_0123456789abcdef0123456789abcdef";
// Three numbers joined by dashes, unlike the export form.
constexpr char const* SAVE_NONCE = "4242-1700000000000000000-7";

// Takes a picture of one folder level as names and texts, so that a single comparison catches
// files that were lost, added or changed. A missing folder gives an empty map.
Files journal_test_files(fs::path const& folder)
{
    Files files;
    if (!fs::exists(folder))
        return files;
    // `symlink_status` does not follow links, so a link or folder shows up as the marker text and
    // cannot pass for a regular file.
    for (auto const& entry : fs::directory_iterator(folder))
        files[entry.path().filename()] = fs::is_regular_file(entry.symlink_status()) ? test_support::file_text(entry.path()) : "<not a file>";
    return files;
}

// Starts from an empty folder, so nothing from an earlier row can affect the next one.
void journal_test_fill(fs::path const& folder, Files const& files)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (auto const& [name, text] : files)
        test_support::write_file(folder / name, text);
}

// Says whether the process named beside a record still runs. Entries of a live one must be left
// alone.
enum class Owner {
    Gone,
    Live,
};

class UserTemporaries : public ::testing::Test {
protected:
    // Worked out at each call, so it follows the `HOME` that the fixture has set.
    [[nodiscard]] fs::path journal() const { return logging::app_home_dir().value() / "temporaries"; }

    // A record as an earlier run left it, claimed for a process that is gone or for this one.
    void leave_record(std::string const& text, Owner owner = Owner::Gone)
    {
        auto const self = owned_entries::this_process().value();
        auto const number = std::to_string(++m_records);
        // Pads the running number with zeros to 32 characters, so record 1 is "t_", 31 zeros and
        // "1". The counter keeps names distinct within one test.
        auto const name = "t_" + std::string(32 - number.size(), '0') + number;
        auto const pid = owner == Owner::Live ? self.pid : test_support::ended_pid();
        // The owner file holds the process id and start time. Together with the record itself this
        // makes two files in the journal, the count the tests look for when a record is kept.
        test_support::write_file(journal() / (name + ".owner"), std::to_string(pid) + " " + std::to_string(self.start_time) + "\n");
        test_support::write_file(journal() / name, text);
    }
    // Builds the JSON by joining strings without escaping, so the target must hold no quotes or
    // backslashes. The nonce can be replaced to make a record that should be turned down.
    [[nodiscard]] std::string export_record(fs::path const& target, std::string const& nonce = NONCE) const
    {
        return R"({"nonce":")" + nonce + R"(","target":")" + target.string() + R"(","writer":"export"})";
    }

    // The same shape under another writer name, which leads to other temporary names and another
    // rule for bringing the backup back.
    [[nodiscard]] std::string template_save_record(fs::path const& target, std::string const& nonce = SAVE_NONCE) const
    {
        return R"({"nonce":")" + nonce + R"(","target":")" + target.string() + R"(","writer":"template-save"})";
    }

    // The order of these members matters: `m_home` and `m_out` are built from `m_dir`, and on the
    // way out `HOME` is restored before the folder is removed.
    test_support::TempDir m_dir { "kelvo-user-temporaries" };
    test_support::EnvironmentOverride m_home { "HOME", (m_dir.path() / "home").string() };
    fs::path m_out = m_dir.path() / "out";
    int m_records = 0;
};

TEST_F(UserTemporaries, ASettlementTouchesOnlyWhatItsWriterMakesAndKeepsWhatItCannotSettle)
{
    auto const out = m_out.string();
    // An export's temporaries are a dot, the target's name, the nonce and an ending, all in the
    // target's folder.
    auto const partial = std::string(".pkg.zip.") + NONCE + ".partial";
    // With both of these and no `pkg.zip`, the old package returns. With the backup alone the new
    // one had already been placed, so a missing `pkg.zip` was the user's doing and the backup is
    // just removed. With both and a `pkg.zip` as well, nothing can be decided, so all three files
    // and the record stay.
    auto const backup = std::string(".pkg.zip.") + NONCE + ".backup";
    // Used in the download records and in the temporaries' names, so that they match. Of the names
    // below, the one with this id and a number, "-3.tmp", is removed. "-x.tmp" has no number and
    // "-1-3.tmp" has another id, so both stay.
    auto const pid = std::to_string(test_support::ended_pid());
    // A template save's temporaries carry only the nonce and not the target's name, so another
    // save's backup in the same folder is told apart by its numbers alone.
    auto const sync_tmp = std::string(".template-sync-") + SAVE_NONCE + ".tmp";
    auto const sync_backup = std::string(".template-sync-") + SAVE_NONCE + ".backup";
    // These names are what the hand-written records aim at: `notes-1.txt` and `notes-2.txt` fit
    // the pattern "notes-" plus ".txt", and the others are named outright. Such rows expect the
    // same map before and after.
    Files const user_files { { "thesis.docx", "thesis" }, { "notes-1.txt", "n1" }, { "notes-2.txt", "n2" },
        { "budget.xlsx", "budget" }, { "secret.txt", "secret" } };
    // `after` is the whole content of the folder and not just the files of interest. `kept` tells
    // whether the record should still be in the journal afterwards.
    struct Row {
        char const* name;
        std::string record;
        Files before;
        Files after;
        Owner owner = Owner::Gone;
        bool kept = false;
    };
    // The older form separates its fields with zero bytes, so those strings are built with an
    // explicit length; without it they would end at the first zero. Literals such as "\0\0\0"
    // "1\0" are split because "\01" would be read as one character. Joined, that one has five:
    // three zeros, the digit and a zero.
    Row const rows[] = {
        // Hand-written records naming the user's files: nothing is touched and the record goes.
        { "an older record's temporaries and backup",
            out + "/missing.txt" + std::string("\0", 1) + out + "/secret.txt" + std::string("\0\0\0" "1\0", 5) + out
                + "/thesis.docx" + std::string("\0", 1),
            user_files, user_files },
        { "an older record's name pattern",
            out + "/x" + std::string("\0\0", 2) + "notes-" + std::string("\0", 1) + ".txt" + std::string("\0" "0\0", 3),
            user_files, user_files },
        { "a user's file as the target", export_record(m_out / "thesis.docx"), user_files, user_files },
        { "a target through ..", export_record(m_out / ".." / "out" / "budget.xlsx"), user_files, user_files },
        { "a name as the nonce", export_record(m_out / "x", "../secret.txt"), user_files, user_files },
        { "a short nonce", export_record(m_out / "thesis.docx", "export_0123"), user_files, user_files },
        { "a listed temporary", R"({"nonce":")" + std::string(NONCE) + R"(","target":")" + out
                + R"(/pkg.zip","temporaries":[")" + out + R"(/budget.xlsx"],"writer":"export"})",
            user_files, user_files },
        { "a target given twice", R"({"nonce":")" + std::string(NONCE) + R"(","target":")" + out + R"(/x","target":")" + out
                + R"(/secret.txt","writer":"export"})",
            user_files, user_files },
        { "a folder as the target", R"({"nonce":")" + std::string(NONCE) + R"(","target":")" + out + R"(/","writer":"export"})",
            user_files, user_files },
        { "a download of notes", R"({"pid":)" + pid + R"(,"target":")" + out + R"(/notes","targetExisted":false,"writer":"download"})",
            user_files, user_files },
        // A stopped export.
        { "stopped before the new package was placed", export_record(m_out / "pkg.zip"),
            { { partial, "new" }, { backup, "old" } }, { { "pkg.zip", "old" } } },
        { "stopped while copying", export_record(m_out / "pkg.zip"), { { partial, "ne" }, { "pkg.zip", "old" } },
            { { "pkg.zip", "old" } } },
        { "stopped before the backup went", export_record(m_out / "pkg.zip"), { { backup, "old" }, { "pkg.zip", "new" } },
            { { "pkg.zip", "new" } } },
        { "placed, then deleted by the user", export_record(m_out / "pkg.zip"), { { backup, "old" } }, {} },
        { "placed, then moved by the user", export_record(m_out / "pkg.zip"), { { backup, "old" }, { "moved.zip", "new" } },
            { { "moved.zip", "new" } } },
        { "a file of the user's in the target's place", export_record(m_out / "pkg.zip"),
            { { partial, "new" }, { backup, "old" }, { "pkg.zip", "mine" } },
            { { partial, "new" }, { backup, "old" }, { "pkg.zip", "mine" } }, Owner::Gone, true },
        { "a writer still running", export_record(m_out / "pkg.zip"), { { partial, "new" }, { backup, "old" } },
            { { partial, "new" }, { backup, "old" } }, Owner::Live, true },
        // A stopped template save: the old file comes back only while the file itself is missing.
        { "a save stopped before the new text was placed", template_save_record(m_out / "TEMPLATE.md"),
            { { sync_tmp, "new" }, { sync_backup, "old" } }, { { "TEMPLATE.md", "old" } } },
        { "a save stopped after the new text was placed", template_save_record(m_out / "TEMPLATE.md"),
            { { "TEMPLATE.md", "new" }, { sync_tmp, "new" }, { sync_backup, "old" },
                { ".template-sync-1-2-3.backup", "an earlier save's" } },
            { { "TEMPLATE.md", "new" }, { ".template-sync-1-2-3.backup", "an earlier save's" } } },
        { "a save stopped while writing", template_save_record(m_out / "TEMPLATE.md"),
            { { "TEMPLATE.md", "old" }, { sync_tmp, "ne" } }, { { "TEMPLATE.md", "old" } } },
        { "a save's nonce naming a file", template_save_record(m_out / "TEMPLATE.md", "../secret"), user_files,
            user_files },
        // A stopped page write: only its own temporary goes.
        { "a stopped page write", R"({"nonce":"0123456789abcdef","target":")" + out + R"(/notes.txt","writer":"page-write"})",
            { { "notes.txt", "old" }, { ".notes.txt.tmp-0123456789abcdef", "ne" }, { ".notes.txt.tmp-fedcba9876543210", "other" } },
            { { "notes.txt", "old" }, { ".notes.txt.tmp-fedcba9876543210", "other" } } },
        { "a page write's nonce naming a file", R"({"nonce":"/../../thesis.docx","target":")" + out + R"(/x","writer":"page-write"})",
            user_files, user_files },
        // A stopped download: only its own process's temporaries go.
        { "a stopped download", R"({"pid":)" + pid + R"(,"target":")" + out + R"(/doc.bin","targetExisted":true,"writer":"download"})",
            { { "doc.bin", "old" }, { ".doc.bin.kelvo-download-" + pid + "-3.tmp", "new" },
                { ".doc.bin.kelvo-download-" + pid + "-x.tmp", "mine" }, { ".doc.bin.kelvo-download-1-3.tmp", "other" } },
            { { "doc.bin", "old" }, { ".doc.bin.kelvo-download-" + pid + "-x.tmp", "mine" },
                { ".doc.bin.kelvo-download-1-3.tmp", "other" } } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The journal is emptied for each row, so the count below belongs to this row's record
        // alone.
        fs::remove_all(journal());
        journal_test_fill(m_out, row.before);
        leave_record(row.record, row.owner);
        user_temporaries::settle_leftovers();
        EXPECT_EQ(journal_test_files(m_out), row.after);
        // A kept record leaves itself and its owner file, a settled or rejected one leaves
        // neither.
        EXPECT_EQ(journal_test_files(journal()).size(), row.kept ? 2U : 0U);
    }
}

TEST_F(UserTemporaries, ARecordWhoseFolderIsOutOfReachIsSettledAtALaterStart)
{
    auto const partial = std::string(".pkg.zip.") + NONCE + ".partial";
    auto const backup = std::string(".pkg.zip.") + NONCE + ".backup";
    // Lies beside `m_out` in the same temporary folder, so moving the folder there and back is a
    // plain rename.
    auto const aside = m_dir.path() / "unmounted";
    // A way to put the folder out of reach, with the step that undoes it.
    struct Way {
        char const* name;
        std::function<void()> take;
        std::function<void()> give_back;
    };
    // The read-only folder can still be listed and entered, so the leftovers are visible but can
    // be neither renamed nor removed. The absent one shows nothing at all, which must not be taken
    // for a finished job.
    Way const ways[] = {
        { "the folder is absent", [&] { fs::rename(m_out, aside); }, [&] { fs::rename(aside, m_out); } },
        { "the folder is read-only", [&] { fs::permissions(m_out, fs::perms::owner_read | fs::perms::owner_exec); },
            [&] { fs::permissions(m_out, fs::perms::owner_all); } },
    };
    for (auto const& way : ways) {
        SCOPED_TRACE(way.name);
        // The row is picked out by the end of its name, so renaming it would also end this
        // exception.
        if (::geteuid() == 0 && std::string_view(way.name).ends_with("read-only"))
            continue; // root writes through folder permissions
        fs::remove_all(journal());
        // The state of an export stopped before its new package was placed, which a settlement can
        // resolve once it reaches the folder.
        journal_test_fill(m_out, { { partial, "new" }, { backup, "old" } });
        leave_record(export_record(m_out / "pkg.zip"));
        way.take();
        user_temporaries::settle_leftovers();
        // The folder is given back before it is looked at, since a missing folder would read as
        // empty and the next row needs it writable.
        way.give_back();
        // The attempt that failed must leave both files as they were, or the later one would have
        // nothing to bring back.
        EXPECT_EQ(journal_test_files(m_out), (Files { { partial, "new" }, { backup, "old" } }));
        EXPECT_EQ(journal_test_files(journal()).size(), 2U);
        // A second call in the same process plays the later start, now with the folder within
        // reach.
        user_temporaries::settle_leftovers();
        EXPECT_EQ(journal_test_files(m_out), (Files { { "pkg.zip", "old" } }));
        // Once settled, the record goes together with its owner file.
        EXPECT_EQ(journal_test_files(journal()), Files {});
    }
}

} // namespace
