/*
 * Checks how a staged tree replaces a template folder under a journal, and how that journal later
 * finishes or undoes a replacement that was cut short. The record tests work on text and names
 * alone. The others lay out target, backup, partial and journal on disk, make one call, then
 * compare the outcome code and the trees left behind. OLD_TREE and NEW_TREE differ in content, so
 * reading a tree back tells which side won. The partial and backup names carry the fixture's
 * nonce, and a hand-made journal must use the same names for recovery to find those trees.
 */
#include "template_package_broker/installed/install_journal.h"

#include "install_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace broker = template_package_broker;
using install_fixture::install_outcome;
using install_fixture::InstallRootTest;
using install_fixture::NEW_TREE;
using install_fixture::NONCE;
using install_fixture::OLD_TREE;
using install_fixture::read_tree;
using install_fixture::Tree;
using install_fixture::write_tree;

// Compared with the std::string from install_outcome, so by content and not by address.
constexpr auto JOURNAL_CONFLICT = "template.package.install_conflict";

// Holds bare file names, not paths, equal to the last parts of the fixture's partial() and
// backup(); the leading 1 is the schema version.
broker::InstallJournal alpha_journal(bool replacing)
{
    std::string const nonce = NONCE;
    return { 1, "alpha", ".alpha." + nonce + ".partial", ".alpha." + nonce + ".backup", replacing };
}

// For tests where the caller's own check on a tree must not influence the result.
broker::InstallTreeCheck const ACCEPT_ANY_TREE = [](std::filesystem::path const&) -> std::expected<void, std::string> {
    return {};
};

TEST(InstallJournalRecord, IsOneCompactLineInTheFixedKeyOrder)
{
    auto const line = broker::install_journal_json(alpha_journal(true));
    EXPECT_EQ(line,
        std::string(R"({"schema_version":1,"target":"alpha","partial":".alpha.)") + NONCE + R"(.partial","backup":".alpha.)"
            + NONCE + R"(.backup","replacing":true})");
    // The two 40-character nonces account for 80 of these bytes, and there is no newline at the
    // end.
    EXPECT_EQ(line.size(), 188U);
    EXPECT_EQ(broker::read_install_journal(line), alpha_journal(true));

    // The reader is strict: a missing, unknown or repeated key, a wrong type, a version of 256, a
    // value that is no object and empty text all give the same code. The repeated key has to be
    // looked for, since many JSON parsers quietly keep one of the two values.
    char const* const refused[] = {
        R"({"schema_version":1,"target":"a","partial":"p","backup":"b"})",
        R"({"schema_version":1,"target":"a","partial":"p","backup":"b","replacing":true,"x":1})",
        R"({"schema_version":1,"target":"a","target":"a","partial":"p","backup":"b","replacing":true})",
        R"({"schema_version":"1","target":"a","partial":"p","backup":"b","replacing":true})",
        R"({"schema_version":256,"target":"a","partial":"p","backup":"b","replacing":true})",
        R"({"schema_version":1,"target":"a","partial":"p","backup":"b","replacing":1})",
        R"([1])",
        "",
    };
    for (auto const* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(install_outcome(broker::read_install_journal(text)), JOURNAL_CONFLICT);
    }
}

TEST(InstallJournalRecord, ValidatesNamesAgainstTheTemplateFolder)
{
    struct Row {
        char const* name;
        // A plain function pointer, so the lambdas in the rows cannot capture anything and work
        // only on the journal they are given.
        void (*change)(broker::InstallJournal& journal);
        char const* expected;
    };
    Row const rows[] = {
        { "valid", [](auto&) {}, "ok" },
        { "schema 2", [](auto& journal) { journal.schema_version = 2; }, JOURNAL_CONFLICT },
        { "other target", [](auto& journal) { journal.target = "beta"; }, JOURNAL_CONFLICT },
        { "nonce of 129", [](auto& journal) {
              // Both names change together, so they still agree and only the length of the nonce
              // can be the reason: 128 characters pass below, 129 do not.
              journal.partial = ".alpha." + std::string(129, 'n') + ".partial";
              journal.backup = ".alpha." + std::string(129, 'n') + ".backup";
          },
            JOURNAL_CONFLICT },
        { "nonce of 128", [](auto& journal) {
              journal.partial = ".alpha." + std::string(128, 'n') + ".partial";
              journal.backup = ".alpha." + std::string(128, 'n') + ".backup";
          },
            "ok" },
        { "nonce with a dot", [](auto& journal) {
              // Dots separate the parts of these names, so a nonce may not contain one, even when
              // both names agree on it.
              journal.partial = ".alpha.a.b.partial";
              journal.backup = ".alpha.a.b.backup";
          },
            JOURNAL_CONFLICT },
        { "empty nonce", [](auto& journal) {
              // The prefix and suffix are both right here; a nonce of no characters is refused all
              // the same.
              journal.partial = ".alpha..partial";
              journal.backup = ".alpha..backup";
          },
            JOURNAL_CONFLICT },
        { "backup nonce differs", [](auto& journal) { journal.backup = ".alpha.other.backup"; }, JOURNAL_CONFLICT },
        { "partial of another template", [](auto& journal) { journal.partial = ".beta.n.partial"; }, JOURNAL_CONFLICT },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row changes a fresh valid journal, so no change carries over to the next row.
        auto journal = alpha_journal(true);
        row.change(journal);
        // Nothing is created at this path: the names are judged against its last part without a
        // look at the disk.
        EXPECT_EQ(install_outcome(broker::validate_install_journal(journal, "/root/alpha")), row.expected);
    }
}

TEST_F(InstallRootTest, JournalPathAndTheLooksAtTheRoot)
{
    EXPECT_EQ(broker::install_journal_path(m_target), journal());
    // In turn: a device name reserved on Windows, a hidden name, a trailing slash, a relative path
    // and a name with a dot. Both functions must refuse them before looking at the disk.
    for (auto const* bad : { "/root/con", "/root/.hidden", "/root/alpha/", "alpha", "/root/a.b" }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(install_outcome(broker::install_journal_path(bad)), "template.package.path_invalid");
        EXPECT_EQ(install_outcome(broker::install_journal_absent(bad)), "template.package.path_invalid");
    }
    EXPECT_EQ(broker::install_journal_absent(m_target), true);
    // The link points at nothing, so a check that follows links would report the journal as
    // absent. It has to count as present.
    std::filesystem::create_symlink("nowhere", journal());
    EXPECT_EQ(broker::install_journal_absent(m_target), false);

    EXPECT_EQ(broker::install_directory_exists(m_target), false);
    std::filesystem::create_directory(m_target);
    EXPECT_EQ(broker::install_directory_exists(m_target), true);
    test_support::write_file(m_root / "file", "f");
    std::filesystem::create_directory_symlink(m_target, m_root / "junction");
    // Only a real folder counts as existing. A file, a link to a folder and the dangling link made
    // above are errors, not a plain "false".
    for (auto const* other : { "file", "junction", ".alpha.install-journal.json" }) {
        SCOPED_TRACE(other);
        EXPECT_EQ(install_outcome(broker::install_directory_exists(m_root / other)), JOURNAL_CONFLICT);
    }
}

// One state on disk and what recovery must make of it. `replacing` goes into the journal, and the
// next three flags say which trees exist.
struct RecoveryRow {
    char const* name;
    bool replacing;
    bool target;
    bool backup;
    bool partial;
    char const* expected;
    std::optional<Tree> target_after; // nothing: no template folder
    bool backup_after;
};

class InstallRecoveryTest : public InstallRootTest {
protected:
    void arrange(RecoveryRow const& row)
    {
        // The rows share one root, so whatever the previous row left has to go first.
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
        // When a replacement has both a target and a backup, the old tree has already moved to the
        // backup, so the target must be the new one. In the other cases the target gets OLD_TREE,
        // a first install included, where it only shows that the folder was left alone.
        if (row.target)
            write_tree(m_target, row.backup && row.replacing ? NEW_TREE : OLD_TREE);
        if (row.backup)
            write_tree(backup(), OLD_TREE);
        if (row.partial)
            write_tree(partial(), NEW_TREE);
        // Always a valid journal; the test that needs a bad one overwrites or removes it
        // afterwards.
        test_support::write_file(journal(), broker::install_journal_json(alpha_journal(row.replacing)));
    }
};

TEST_F(InstallRecoveryTest, RollsForwardOrBackFromEveryStateAReplacementLeaves)
{
    // What exists decides the direction. With the target gone and a backup there, as in the third
    // row, the backup moves back and the partial goes. With both target and backup, the new tree
    // stays and so does the backup. The last two rows are refused: one has no old tree left to
    // restore, the other has a backup that a first install cannot have made.
    RecoveryRow const rows[] = {
        { "journal written, replacing", true, true, false, true, "ok", OLD_TREE, false },
        { "journal written, first install", false, false, false, true, "ok", std::nullopt, false },
        { "old tree moved away", true, false, true, true, "ok", OLD_TREE, false },
        { "new tree in place, replacing", true, true, true, false, "ok", NEW_TREE, true },
        { "new tree in place, first install", false, true, false, false, "ok", OLD_TREE, false },
        { "old tree and backup gone", true, false, false, true, JOURNAL_CONFLICT, std::nullopt, false },
        { "backup for a first install", false, true, true, true, JOURNAL_CONFLICT, OLD_TREE, true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        arrange(row);
        EXPECT_EQ(install_outcome(broker::recover_install_transaction(m_target)), row.expected);
        bool const recovered = std::string(row.expected) == "ok";
        EXPECT_EQ(std::filesystem::exists(m_target), row.target_after.has_value());
        if (row.target_after) {
            EXPECT_EQ(read_tree(m_target), *row.target_after);
        }
        EXPECT_EQ(std::filesystem::exists(backup()), row.backup_after);
        if (row.backup_after) {
            EXPECT_EQ(read_tree(backup()), OLD_TREE);
        }
        // Success clears the partial and the journal. A refusal leaves both as they were, so the
        // partial is there only if the row put it there.
        EXPECT_EQ(std::filesystem::exists(partial()), !recovered && row.partial);
        EXPECT_EQ(std::filesystem::exists(journal()), !recovered);
    }
}

TEST_F(InstallRecoveryTest, RefusesAJournalItCannotTrustAndTouchesNothing)
{
    std::string const nonce = NONCE;
    // The rows below are cut from this valid line or built like it, each with one thing wrong.
    auto const line = broker::install_journal_json(alpha_journal(true));
    struct Row {
        char const* name;
        std::string text;
    };
    // The first row is padded with spaces, which are legal JSON, so only its size is at fault. The
    // last stops after 60 bytes, five characters into the nonce of the partial.
    Row const rows[] = {
        { "4097 bytes", line + std::string(4097 - line.size(), ' ') },
        { "extra key", line.substr(0, line.size() - 1) + R"(,"x":1})" },
        { "schema 2", R"({"schema_version":2)" + line.substr(line.find(',')) },
        { "other target", R"({"schema_version":1,"target":"beta")" + line.substr(line.find(",\"partial\"")) },
        { "nonce of 129", broker::install_journal_json({ 1, "alpha", ".alpha." + std::string(129, 'n') + ".partial",
                              ".alpha." + std::string(129, 'n') + ".backup", true }) },
        { "backup nonce differs", broker::install_journal_json(
                                      { 1, "alpha", ".alpha." + nonce + ".partial", ".alpha.other.backup", true }) },
        { "torn", line.substr(0, 60) },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The state with the old tree moved away, where a good journal would bring the backup
        // back. If the target is still missing afterwards, the journal was not acted on.
        arrange({ row.name, true, false, true, true, "", std::nullopt, true });
        test_support::write_file(journal(), row.text);
        EXPECT_EQ(install_outcome(broker::recover_install_transaction(m_target)), JOURNAL_CONFLICT);
        EXPECT_FALSE(std::filesystem::exists(m_target));
        EXPECT_EQ(read_tree(backup()), OLD_TREE);
        EXPECT_EQ(read_tree(partial()), NEW_TREE);
        // The refused journal must stay byte for byte, not be deleted or rewritten.
        EXPECT_EQ(test_support::file_text(journal()), row.text);
    }
    std::filesystem::remove(journal());
    // A folder in the journal's place gets the same refusal and is not removed either.
    std::filesystem::create_directory(journal());
    EXPECT_EQ(install_outcome(broker::recover_install_transaction(m_target)), JOURNAL_CONFLICT);
    EXPECT_TRUE(std::filesystem::is_directory(journal()));
}

TEST_F(InstallRecoveryTest, WithoutAJournalDoesNothingButDropAStaleTemporary)
{
    write_tree(m_target, OLD_TREE);
    write_tree(partial(), NEW_TREE);
    // The journal is written under this name and then linked into place, so a half-written one
    // without a journal beside it means that no tree had been moved yet.
    test_support::write_file(m_root / ".alpha.install-journal.json.tmp", "{\"schema_ver");
    EXPECT_EQ(install_outcome(broker::recover_install_transaction(m_target)), "ok");
    EXPECT_FALSE(std::filesystem::exists(m_root / ".alpha.install-journal.json.tmp"));
    EXPECT_EQ(read_tree(m_target), OLD_TREE);
    // Recovery removes only a partial that a journal names; without one the staged tree is left
    // alone.
    EXPECT_EQ(read_tree(partial()), NEW_TREE);
}

// Staged trees a crash left before any journal named them go; the one a journal names, look-alikes and other
// templates' trees stay, and an unreadable journal keeps them all.
TEST_F(InstallRecoveryTest, LeftoverPartialsGoUnlessAJournalMayNameThem)
{
    // The shape that may be removed: this template's name, "install_", 32 lowercase hex digits and
    // ".partial".
    std::string const stale = ".alpha.install_ffffffffffffffffffffffffffffffff.partial";
    // Each name misses that shape in one way: another template, capital digits, too few digits, a
    // backup, another prefix.
    std::vector<std::string> const kept_always { ".beta.install_ffffffffffffffffffffffffffffffff.partial",
        ".alpha.install_FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF.partial", ".alpha.install_fff.partial",
        ".alpha.install_ffffffffffffffffffffffffffffffff.backup", ".alpha.download_ffffffffffffffffffffffffffffffff.partial" };
    struct Row {
        char const* name;
        char const* journal; // nullptr: none
        bool stale_removed;
        bool named_removed;
    };
    // The rows keep a pointer into this string, so it has to outlive them.
    std::string const journal_text = broker::install_journal_json(alpha_journal(false));
    // A readable journal protects only the partial it names. An unreadable one might name any of
    // them, so nothing may go.
    Row const rows[] = {
        { "no journal", nullptr, true, true },
        { "a journal naming one", journal_text.c_str(), true, false },
        { "an unreadable journal", "{\"schema_ver", false, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(m_root);
        write_tree(m_target, OLD_TREE);
        write_tree(partial(), NEW_TREE);
        write_tree(m_root / stale, NEW_TREE);
        for (auto const& name : kept_always)
            write_tree(m_root / name, NEW_TREE);
        // The name fits but it is a file, not a folder, so it stays in all three rows.
        test_support::write_file(m_root / (".alpha.install_" + std::string(32, 'e') + ".partial"), "a file");
        if (row.journal)
            test_support::write_file(journal(), row.journal);

        // The call is judged by what is left on disk alone.
        broker::remove_unjournaled_partials(m_target);
        EXPECT_EQ(std::filesystem::exists(m_root / stale), !row.stale_removed);
        EXPECT_EQ(std::filesystem::exists(partial()), !row.named_removed);
        for (auto const& name : kept_always)
            EXPECT_TRUE(std::filesystem::exists(m_root / name)) << name;
        EXPECT_TRUE(std::filesystem::is_regular_file(m_root / (".alpha.install_" + std::string(32, 'e') + ".partial")));
        EXPECT_EQ(read_tree(m_target), OLD_TREE);
    }
}

TEST_F(InstallRootTest, ReplacesAndInstallsAndRefusesWhatItMustNot)
{
    // Takes the check as an optional argument and turns the result into a code, so the calls below
    // differ only in what matters.
    auto const replace = [&](broker::Replacing replacing, broker::InstallTreeCheck const& check = ACCEPT_ANY_TREE) {
        return install_outcome(broker::replace_checked_directory(partial(), m_target, backup(), replacing, check));
    };
    write_tree(partial(), NEW_TREE);
    EXPECT_EQ(replace(broker::Replacing::No), "ok");
    EXPECT_EQ(read_tree(m_target), NEW_TREE);
    EXPECT_FALSE(std::filesystem::exists(partial()));

    // write_tree adds files without removing others, so the new tree has to go first or the target
    // would hold a mix of both.
    std::filesystem::remove_all(m_target);
    write_tree(m_target, OLD_TREE);
    write_tree(partial(), NEW_TREE);
    EXPECT_EQ(replace(broker::Replacing::Yes), "ok");
    EXPECT_EQ(read_tree(m_target), NEW_TREE);
    // A finished replacement leaves the old tree in the backup; clearing it away is not part of
    // this call.
    EXPECT_EQ(read_tree(backup()), OLD_TREE);
    EXPECT_FALSE(std::filesystem::exists(partial()));
    EXPECT_FALSE(std::filesystem::exists(journal()));
    EXPECT_FALSE(std::filesystem::exists(m_root / ".alpha.install-journal.json.tmp"));
    // The backup of the finished replacement is still there: a second one with the same nonce is refused.
    write_tree(partial(), OLD_TREE);
    EXPECT_EQ(replace(broker::Replacing::Yes), JOURNAL_CONFLICT);
    // The refusal comes before anything moves, so the target keeps the tree of the earlier
    // replacement.
    EXPECT_EQ(read_tree(m_target), NEW_TREE);
}

TEST_F(InstallRootTest, AFailedCheckOnTheBackupPutsTheOldTreeBack)
{
    write_tree(m_target, OLD_TREE);
    write_tree(partial(), NEW_TREE);
    // Refuses only the backup path. Every other check passes, so the replacement gets as far as
    // moving the old tree away before it has to turn back.
    auto const refuse_backup = [&](std::filesystem::path const& tree) -> std::expected<void, std::string> {
        if (tree == backup())
            return std::unexpected(std::string("caller.tree_changed"));
        return {};
    };
    EXPECT_EQ(install_outcome(broker::replace_checked_directory(partial(), m_target, backup(), broker::Replacing::Yes,
                  refuse_backup)),
        "caller.tree_changed");
    EXPECT_EQ(read_tree(m_target), OLD_TREE);
    EXPECT_FALSE(std::filesystem::exists(backup()));
    // The staged tree is gone after this failure, so the caller has to stage it again before
    // another try.
    EXPECT_FALSE(std::filesystem::exists(partial()));
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(InstallRootTest, RefusesBeforeTouchingAnything)
{
    struct Row {
        char const* name;
        // A function pointer cannot capture the test, so the test is passed in; this is why the
        // fixture makes these three paths public.
        void (*arrange)(InstallRootTest& test);
        broker::Replacing replacing;
        char const* expected;
    };
    auto const refuse_all = [](std::filesystem::path const&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("caller.refused"));
    };
    Row const rows[] = {
        { "journal already there",
            [](InstallRootTest& test) { test_support::write_file(test.journal(), "keep"); }, broker::Replacing::Yes,
            JOURNAL_CONFLICT },
        { "backup already there", [](InstallRootTest& test) { write_tree(test.backup(), OLD_TREE); },
            broker::Replacing::Yes, JOURNAL_CONFLICT },
        { "partial missing", [](InstallRootTest& test) { std::filesystem::remove_all(test.partial()); },
            broker::Replacing::Yes, JOURNAL_CONFLICT },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(m_root);
        write_tree(m_target, OLD_TREE);
        write_tree(partial(), NEW_TREE);
        row.arrange(*this);
        // Reads every file under the root, hidden names included, so one comparison covers the
        // target, partial, backup and journal. Empty folders would not show.
        auto const before = read_tree(m_root);
        EXPECT_EQ(install_outcome(broker::replace_checked_directory(partial(), m_target, backup(), row.replacing,
                      ACCEPT_ANY_TREE)),
            row.expected);
        EXPECT_EQ(read_tree(m_root), before);
    }
    // The root is as the last row left it, with no partial, and yet the caller's refusal is the
    // expected answer rather than the conflict for a missing partial.
    auto const before = read_tree(m_root);
    EXPECT_EQ(install_outcome(broker::replace_checked_directory(
                  partial(), m_target, backup(), broker::Replacing::Yes, refuse_all)),
        "caller.refused");
    // The partial has to lie in the same folder as the target; this one is refused by its path
    // alone.
    EXPECT_EQ(install_outcome(broker::replace_checked_directory(
                  m_root / "elsewhere" / "p.partial", m_target, backup(), broker::Replacing::Yes, ACCEPT_ANY_TREE)),
        "template.package.path_invalid");
    // Both names agree on the nonce "x.y", so the dot inside it is what gets them refused.
    EXPECT_EQ(install_outcome(broker::replace_checked_directory(
                  m_root / ".alpha.x.y.partial", m_target, m_root / ".alpha.x.y.backup", broker::Replacing::Yes,
                  ACCEPT_ANY_TREE)),
        JOURNAL_CONFLICT);
    EXPECT_EQ(read_tree(m_root), before);
}

TEST_F(InstallRootTest, NeverReplacesAnEmptyFolderAtTheTarget)
{
    // On POSIX systems a rename silently replaces an empty folder, so a first install has to look
    // for one itself and refuse.
    std::filesystem::create_directory(m_target);
    write_tree(partial(), NEW_TREE);
    EXPECT_EQ(install_outcome(broker::replace_checked_directory(
                  partial(), m_target, backup(), broker::Replacing::No, ACCEPT_ANY_TREE)),
        JOURNAL_CONFLICT);
    EXPECT_TRUE(std::filesystem::is_empty(m_target));
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(InstallRootTest, AJournalThatCannotBeWrittenLeavesNoFile)
{
    write_tree(m_target, OLD_TREE);
    write_tree(partial(), NEW_TREE);
    // The three stages of putting the journal in place: writing the temporary file, flushing it,
    // linking it to its final name. The trees are set up once, because every failed pass must
    // leave them ready for the next.
    for (auto const failing : { file_system::WriteStep::Write, file_system::WriteStep::Sync, file_system::WriteStep::Link }) {
        SCOPED_TRACE(static_cast<int>(failing));
        // Returning false makes the call fail, here every call of the chosen kind.
        file_system::set_write_step_hook(
            [failing](file_system::WriteStep step, std::filesystem::path const&) { return step != failing; });
        EXPECT_EQ(install_outcome(broker::replace_checked_directory(
                      partial(), m_target, backup(), broker::Replacing::Yes, ACCEPT_ANY_TREE)),
            "template.package.stage_failed");
        file_system::set_write_step_hook({});
        EXPECT_FALSE(std::filesystem::exists(journal()));
        // The temporary file must be gone even when only the link failed and its content was
        // already complete.
        EXPECT_FALSE(std::filesystem::exists(m_root / ".alpha.install-journal.json.tmp"));
        EXPECT_EQ(read_tree(m_target), OLD_TREE);
        EXPECT_EQ(read_tree(partial()), NEW_TREE);
    }
}

} // namespace
