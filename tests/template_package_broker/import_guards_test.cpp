// The import guards on a real folder (links to files and folders, dangling links, caps), the record reader and
// its consistency rules, and the replacing write under a crash.
#include "import_fixture.h"

#include "support/environment_override.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/import_transaction/operation_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace imports = template_package_broker::import_transaction;
using import_fixture::outcome;
using import_fixture::write_bytes;

// The SHA-256 of zero bytes, with the "sha256:" prefix the guard puts before the hex digits. An
// empty file is a valid input, so hashing one must give this value and not an error.
constexpr char const* EMPTY_DIGEST = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Every test here starts with one entry of each kind a guard has to tell apart: a file, an empty
// file, a folder, a link to each of the first and third, and a link to nothing.
class ImportGuardsTest : public import_fixture::ImportRootTest {
protected:
    void SetUp() override
    {
        ImportRootTest::SetUp();
        // Exactly five bytes. The caps of 5 and 4 used below depend on this length, so changing
        // the text means changing them and the digest of "12345" too.
        write_bytes(m_dir / "file", "12345");
        write_bytes(m_dir / "empty", "");
        fs::create_directory(m_dir / "folder");
        fs::create_symlink(m_dir / "file", m_dir / "file-link");
        fs::create_directory_symlink(m_dir / "folder", m_dir / "folder-link");
        // The target "nowhere" is not created, which makes the link dangling. The write test later
        // checks that "nowhere" is still absent, so nothing else may create it.
        fs::create_symlink(m_dir / "nowhere", m_dir / "dangling");
    }
};

// Three guards meet the same seven entries. A column holds "ok" or the error code, except that the
// read_regular column holds the file's bytes when the read succeeds.
TEST_F(ImportGuardsTest, EachGuardRefusesWhatDoesNotBelongAndNeverFollowsALink)
{
    struct Row {
        char const* name;
        char const* require_directory;
        char const* open_regular_file;
        char const* read_regular;
    };
    // A dangling link and a missing name get different codes: "dangling" is symlink_forbidden
    // because the link itself is looked at, while "missing" is import_recovery_required because
    // nothing stands there. A guard that followed links would answer the same for both, and would
    // accept "file-link" as the file behind it.
    Row const rows[] = {
        { "folder", "ok", "template.package.non_regular_file", "template.package.non_regular_file" },
        { "file", "template.package.path_invalid", "ok", "12345" },
        { "empty", "template.package.path_invalid", "ok", "" },
        { "file-link", "template.package.symlink_forbidden", "template.package.symlink_forbidden",
            "template.package.symlink_forbidden" },
        { "folder-link", "template.package.symlink_forbidden", "template.package.symlink_forbidden",
            "template.package.symlink_forbidden" },
        { "dangling", "template.package.symlink_forbidden", "template.package.symlink_forbidden",
            "template.package.symlink_forbidden" },
        { "missing", "template.package.import_recovery_required", "template.package.import_recovery_required",
            "template.package.import_recovery_required" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const path = m_dir / row.name;
        EXPECT_EQ(outcome(imports::require_directory(path)), row.require_directory);
        // The cap of 5 is the exact size of "file", so in this table size never decides and a
        // refusal comes from the kind of entry alone.
        EXPECT_EQ(outcome(imports::open_regular_file(path, 5, imports::Writable::No)), row.open_regular_file);
        auto read = imports::read_regular(path, 5);
        // Bytes and error share one string. For "empty" the expected value is the empty string,
        // which means a successful read of nothing.
        EXPECT_EQ(read ? *read : read.error(), row.read_regular);
    }
}

// Below the app home a link on the way to an entry is refused as one at its own name is: the guards reach the
// entry's folder from the held home without following a link, so a folder swapped for a link to elsewhere leads
// nowhere. (Outside the app home a path is taken as it says, which the rows above show.)
TEST_F(ImportGuardsTest, BelowTheAppHomeALinkOnTheWayIsRefusedToo)
{
    // HOME has to be replaced before the next line asks for the app home, so that "guard-links" is
    // made inside the test's own folder. The override lasts until the end of the test.
    test_support::EnvironmentOverride const home { "HOME", (m_dir / "home").string() };
    auto const base = *template_package_broker::broker_app_home_dir() / "guard-links";
    fs::create_directories(base / "real" / "inner");
    write_bytes(base / "real" / "file", "12345");
    // The link points at a real folder with real contents, so "linked/file" names the same five
    // bytes as "real/file". Only the way there differs, and that alone must turn the answer from
    // the bytes into symlink_forbidden.
    fs::create_directory_symlink(base / "real", base / "linked");
    fs::create_directory_symlink(base / "nowhere", base / "dangling");
    struct Row {
        char const* path;
        char const* require_directory;
        char const* read_regular;
    };
    // In the three link rows the last name is not a link, so a guard that checked just the final
    // entry would miss them. With "dangling/file" the link is reported before the missing target
    // is, while "real/missing/file" has no link on its way and so counts as missing.
    Row const rows[] = {
        { "real/inner", "ok", "template.package.non_regular_file" },
        { "real/file", "template.package.path_invalid", "12345" },
        { "linked/inner", "template.package.symlink_forbidden", "template.package.symlink_forbidden" },
        { "linked/file", "template.package.symlink_forbidden", "template.package.symlink_forbidden" },
        { "dangling/file", "template.package.symlink_forbidden", "template.package.symlink_forbidden" },
        { "real/missing/file", "template.package.import_recovery_required",
            "template.package.import_recovery_required" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        auto const path = base / row.path;
        EXPECT_EQ(outcome(imports::require_directory(path)), row.require_directory);
        auto read = imports::read_regular(path, 5);
        EXPECT_EQ(read ? *read : read.error(), row.read_regular);
        auto hashed = imports::hash_regular(path, 5);
        // A successful hash is mapped to "12345" so that the read_regular column serves both
        // calls. The digest itself is not compared here; the row shows only that hashing accepts
        // and refuses the same paths, with the same codes, as reading.
        EXPECT_EQ(hashed ? std::string("12345") : hashed.error(), row.read_regular);
    }
}

// A cap is inclusive: five bytes pass under a cap of 5 and fail under 4 with file_too_large, for
// hashing and reading alike.
TEST_F(ImportGuardsTest, CapsAcceptTheirOwnSizeAndRefuseOneByteMore)
{
    auto hashed = imports::hash_regular(m_dir / "file", 5);
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->bytes, 5u);
    EXPECT_EQ(hashed->digest, "sha256:5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5");
    EXPECT_EQ(outcome(imports::hash_regular(m_dir / "file", 4)), "template.package.file_too_large");
    EXPECT_EQ(outcome(imports::read_regular(m_dir / "file", 4)), "template.package.file_too_large");
    // The smallest case of the same rule: a cap of 0 still admits a file of 0 bytes, so zero is a
    // real limit and does not mean "refuse everything" or "no limit".
    auto empty = imports::hash_regular(m_dir / "empty", 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bytes, 0u);
    EXPECT_EQ(empty->digest, EMPTY_DIGEST);
    // The package file collection hashes through the same guard.
    EXPECT_EQ(template_package_broker::hash_regular(m_dir / "file", 5)->digest, hashed->digest);
}

TEST_F(ImportGuardsTest, EnsureDirectoryCreatesOneLevelAndRefusesWhatStandsThere)
{
    EXPECT_EQ(outcome(imports::ensure_directory(m_dir / "made")), "ok");
    // The mask keeps all nine permission bits, so this demands 0700 exactly. A folder that the
    // group or others could enter would fail the comparison.
    EXPECT_EQ(fs::status(m_dir / "made").permissions() & fs::perms::all, fs::perms::owner_all);
    // A second call on the folder it just made succeeds, so a caller may repeat the step after an
    // interruption. A file or a link of that name is refused instead of being taken as the folder.
    EXPECT_EQ(outcome(imports::ensure_directory(m_dir / "made")), "ok");
    EXPECT_EQ(outcome(imports::ensure_directory(m_dir / "file")), "template.package.path_invalid");
    EXPECT_EQ(outcome(imports::ensure_directory(m_dir / "folder-link")), "template.package.symlink_forbidden");
    // Only the last level is ever created. "missing" does not exist, so the call fails with
    // stage_failed and does not build the parents on its own.
    EXPECT_EQ(outcome(imports::ensure_directory(m_dir / "missing/deeper")), "template.package.stage_failed");
}

// Both calls must fail when the target name is taken, whatever holds it. The checks after each
// refusal confirm that the entries involved are still there.
TEST_F(ImportGuardsTest, WriteNewAndRenameNoReplaceNeverOverwrite)
{
    EXPECT_EQ(outcome(imports::write_new(m_dir / "new", "bytes")), "ok");
    EXPECT_EQ(import_fixture::file_bytes(m_dir / "new"), "bytes");
    EXPECT_EQ(outcome(imports::write_new(m_dir / "new", "other")), "template.package.stage_failed");
    // Here the name is taken by a link whose target does not exist. An open that followed the link
    // would create "nowhere" and report success, which is why the next line looks for that file.
    EXPECT_EQ(outcome(imports::write_new(m_dir / "dangling", "x")), "template.package.stage_failed");
    EXPECT_FALSE(fs::exists(m_dir / "nowhere"));

    fs::create_directory(m_dir / "empty-folder");
    // An empty folder is the telling target: a plain POSIX rename replaces an empty directory with
    // another directory without complaint, so only a rename that refuses existing names gives
    // install_conflict here.
    EXPECT_EQ(outcome(imports::rename_no_replace(m_dir / "folder", m_dir / "empty-folder")),
        "template.package.install_conflict");
    EXPECT_EQ(outcome(imports::rename_no_replace(m_dir / "new", m_dir / "file")), "template.package.install_conflict");
    EXPECT_TRUE(fs::is_directory(m_dir / "folder"));
    EXPECT_EQ(import_fixture::file_bytes(m_dir / "file"), "12345");
    // The same source moves once the target name is free, which also proves that the refused
    // rename before it left "new" in place.
    EXPECT_EQ(outcome(imports::rename_no_replace(m_dir / "new", m_dir / "renamed")), "ok");
}

TEST_F(ImportGuardsTest, SyncTreeFlushesATreeAndRefusesALinkAnywhereInIt)
{
    fs::create_directories(m_dir / "tree/a/b");
    write_bytes(m_dir / "tree/a/b/leaf", "leaf");
    write_bytes(m_dir / "tree/top", "");
    EXPECT_EQ(outcome(imports::sync_tree(m_dir / "tree")), "ok");
    // The links sit at different depths, one beside the leaf and one a level higher. Each is
    // removed before the next is made, so every refusal is caused by a single link.
    for (auto const* link : { "tree/a/b/to-folder", "tree/a/dangling" }) {
        SCOPED_TRACE(link);
        fs::create_symlink(m_dir / "folder", m_dir / link);
        EXPECT_EQ(outcome(imports::sync_tree(m_dir / "tree")), "template.package.symlink_forbidden");
        fs::remove(m_dir / link);
    }
    // A fifo is neither link, file nor folder. A blocking open for reading would wait for a
    // writer, so a walk that opened it that way would hang here instead of failing.
    ASSERT_EQ(::mkfifo((m_dir / "tree/a/fifo").c_str(), 0600), 0);
    EXPECT_EQ(outcome(imports::sync_tree(m_dir / "tree")), "template.package.non_regular_file");
    fs::remove(m_dir / "tree/a/fifo");
    // A missing top folder gives stage_failed, not the import_recovery_required that the reading
    // guards answer for a missing path.
    EXPECT_EQ(outcome(imports::sync_tree(m_dir / "missing")), "template.package.stage_failed");
}

// A record passes two stages: parse_operation judges the text and the form of its fields, then
// validate_operation compares it with the id and identity the caller expects. A row names the one
// code that must come out, whichever stage gives it.
TEST(ImportRecordRules, TheFirstBrokenRuleDecides)
{
    std::string const ok_hex(64, 'a');
    std::string const id = import_fixture::OPERATION_ID;
    std::string const digits = import_fixture::DIGITS;
    // The extra text goes in just before the closing brace, so it must begin with a comma. Being
    // appended raw, it can also repeat a key that the base already holds, which a JSON object
    // built in code could not do.
    auto const base = [&](std::string const& extra) {
        return R"({"schemaVersion":1,"operationId":")" + id + R"(","templateId":"template-)" + digits
            + R"(","templateInstanceId":"tinst_)" + digits + R"(","identityKey":"user-1","createdAt":7)" + extra
            + "}";
    };
    auto const with_state = [&](std::string const& state, std::string const& extra = "") {
        return base(R"(,"state":")" + state + "\"" + extra);
    };
    // Title, import time and ordinal travel together. The rows "title without ordinal" and
    // "ordinal 0" show that a part of the group, or an ordinal below 1, is refused.
    auto const ordinal = std::string(R"(,"title":"T","importedAt":1,"importOrdinal":1)");
    // The two digests differ in form: archiveSha256 is bare hex and baselineDigest carries the
    // "sha256:" prefix. A prefix on the archive digest is refused in a row of its own.
    auto const digests = R"(,"archiveSha256":")" + ok_hex + R"(","baselineDigest":"sha256:)" + ok_hex + "\"";
    struct Row {
        char const* name;
        std::string bytes;
        std::string expected_id;
        std::string expected_key;
        char const* result;
    };
    std::string const recovery = "template.package.import_recovery_required";
    // Order shows where two things are wrong at once. "another identity" alone gives
    // import_identity_changed, but with a second schemaVersion of 2 added the answer is
    // import_recovery_required: a damaged record is reported as damaged before its owner is
    // compared.
    Row const rows[] = {
        { "prepared, acknowledged left out", with_state("prepared"), id, "user-1", "ok" },
        { "committed with everything", with_state("committed", ordinal + digests + R"(,"acknowledged":true)"), id,
            "user-1", "ok" },
        { "cancelled without digests", with_state("cancelled", R"(,"archiveSha256":null)"), id, "user-1", "ok" },
        { "another identity", with_state("prepared"), id, "user-2", "template.package.import_identity_changed" },
        { "another identity and schema 2", base(R"(,"state":"prepared","schemaVersion":2)"), id, "user-2",
            recovery.c_str() },
        { "upper-case id expected", with_state("prepared"), "import_0123456789ABCDEF0123456789ABCDEF", "user-1",
            recovery.c_str() },
        { "another id", with_state("prepared"), "import_11111111111111111111111111111111", "user-1",
            recovery.c_str() },
        { "extra key", with_state("prepared", R"(,"extra":1)"), id, "user-1", recovery.c_str() },
        { "repeated key", with_state("prepared", R"(,"createdAt":7)"), id, "user-1", recovery.c_str() },
        { "trailing text", with_state("prepared") + "x", id, "user-1", recovery.c_str() },
        { "state in capitals", with_state("Prepared"), id, "user-1", recovery.c_str() },
        { "negative time", base(R"(,"state":"prepared","importedAt":-1)"), id, "user-1", recovery.c_str() },
        { "ready without baselineDigest",
            with_state("ready", ordinal + R"(,"archiveSha256":")" + ok_hex + "\""), id, "user-1", recovery.c_str() },
        { "archive digest with prefix", with_state("prepared", R"(,"archiveSha256":"sha256:)" + ok_hex + "\""), id,
            "user-1", recovery.c_str() },
        { "archive digest upper-case", with_state("prepared", R"(,"archiveSha256":")" + std::string(64, 'A') + "\""),
            id, "user-1", recovery.c_str() },
        { "ordinal 0", with_state("staging", R"(,"title":"T","importedAt":1,"importOrdinal":0)"), id, "user-1",
            recovery.c_str() },
        { "title without ordinal", with_state("staging", R"(,"title":"T")"), id, "user-1", recovery.c_str() },
        { "acknowledged failure", with_state("failed", R"(,"acknowledged":true)"), id, "user-1", recovery.c_str() },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = imports::parse_operation(row.bytes);
        // Validation needs a parsed record, so it runs only when parsing succeeded; otherwise the
        // parser's own error is the row's result.
        std::string result = parsed ? outcome(imports::validate_operation(*parsed, row.expected_id, row.expected_key))
                                    : parsed.error();
        EXPECT_EQ(result, row.result);
    }
}

TEST_F(ImportGuardsTest, AWriteKilledBeforeItsRenameLeavesTheOldRecordAndTheNextWriteNoTemporary)
{
    auto const target = m_dir / "folder/record.json";
    ASSERT_EQ(outcome(imports::write_json(target, Json { { "b", 1 }, { "a", "x/\xC3\xA9\n" } })), "ok");
    // The stored form is canonical: keys sorted although "b" was given first, no spaces, the
    // newline escaped and the two UTF-8 bytes of the accented letter kept as they are.
    std::string const old_bytes = "{\"a\":\"x/\xC3\xA9\\n\",\"b\":1}";
    EXPECT_EQ(import_fixture::file_bytes(target), old_bytes);

    // A child process plays the crash, because a real exit in the middle of a write would end the
    // test run. The hook set in the child lives in the child's memory only, so the parent's later
    // write runs without it.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        file_system::set_write_step_hook([](file_system::WriteStep step, fs::path const&) {
            // The hook runs right before the step, so at Rename the new bytes are already in the
            // temporary file and the target is untouched. _exit runs no destructors, as in a kill,
            // so neither the temporary file nor the test's folder is cleaned up by the child.
            if (step == file_system::WriteStep::Rename)
                ::_exit(0);
            return true;
        });
        (void)imports::write_json(target, Json { { "b", 2 } });
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 0 can only come from the hook; a write that returned would have ended in _exit(1).
    // This proves the rename step was reached and the old record did not survive merely because
    // nothing ran.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(import_fixture::file_bytes(target), old_bytes);
    auto const count_entries = [&] {
        return std::distance(fs::directory_iterator(m_dir / "folder"), fs::directory_iterator());
    };
    // Two entries: the old record and the temporary file the killed write left behind.
    EXPECT_EQ(count_entries(), 2);

    ASSERT_EQ(outcome(imports::write_json(target, Json { { "b", 3 } })), "ok");
    EXPECT_EQ(import_fixture::file_bytes(target), "{\"b\":3}");
    // One entry again: the next write to the same target removed the leftover and left none of its
    // own.
    EXPECT_EQ(count_entries(), 1);
}

// A replacing write may put a record only where a record or nothing stands. A folder as the target
// gets the same code as a link, symlink_forbidden.
TEST_F(ImportGuardsTest, AReplacingWriteRefusesAFolderOrALinkAsItsTarget)
{
    EXPECT_EQ(outcome(imports::write_json(m_dir / "folder", Json::object())), "template.package.symlink_forbidden");
    EXPECT_EQ(outcome(imports::write_json(m_dir / "dangling", Json::object())), "template.package.symlink_forbidden");
    // The folder of the target is not created for the caller; without it the write reports
    // import_recovery_required.
    EXPECT_EQ(outcome(imports::write_json(m_dir / "missing/x.json", Json::object())),
        "template.package.import_recovery_required");
    // Here the link is the parent folder and not the target, and it is refused with the same code.
    EXPECT_EQ(outcome(imports::write_json(m_dir / "folder-link/x.json", Json::object())),
        "template.package.symlink_forbidden");
}

} // namespace
