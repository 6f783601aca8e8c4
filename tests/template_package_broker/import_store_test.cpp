// The import store in a real template root: begin with its record and source copy, the bounded record read, the
// ordinal reservations, the source release, and the lock files between descriptors and processes.
#include "import_fixture.h"

#include "support/sha256.h"
#include "support/small_disk.h"
#include "support/wait_until.h"
#include "template_package_broker/import_transaction/import_begin.h"
#include "template_package_broker/import_transaction/operation_store.h"
#include "template_package_broker/import_transaction/ordinal_reservation.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace imports = template_package_broker::import_transaction;
using import_fixture::file_bytes;
using import_fixture::outcome;
using import_fixture::write_bytes;

// Adds to the fixture's root a listing of what an import left behind and a way to plant a chosen
// record. Tests of a fresh begin use the first, and tests of later calls start from the second
// without copying a source.
class ImportStoreTest : public import_fixture::ImportRootTest {
protected:
    // The names in `.imports`, apart from the root lock.
    [[nodiscard]] std::vector<std::string> operation_folders() const
    {
        std::vector<std::string> names;
        // A begin can be refused before it makes `.imports`, and directory_iterator throws on a
        // missing folder, so a missing one counts as no operations.
        if (!fs::exists(m_root / ".imports"))
            return names;
        for (auto const& entry : fs::directory_iterator(m_root / ".imports")) {
            // `.ordinals` is not skipped, so a test that reserves an ordinal first would find that
            // name in the list too.
            if (entry.path().filename() != ".lock")
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // persist_operation refuses an id whose folder is missing, so the folder has to be made first.
    // A failed ASSERT in here leaves only this helper; the calling test goes on.
    void place(imports::ImportOperation const& operation)
    {
        fs::create_directories(operation_folder(operation.operation_id));
        ASSERT_EQ(outcome(imports::persist_operation(m_root, operation)), "ok");
    }
};

TEST_F(ImportStoreTest, BeginCopiesTheSourceAndWritesTheFirstRecord)
{
    // These bytes are no valid archive, yet begin must accept them: it copies and hashes its
    // source without unpacking it.
    std::string const source = "PK\x03\x04 not really a package";
    write_bytes(m_dir / "picked.zip", source);
    auto begun = imports::begin_import(m_root, "user-1", m_dir / "picked.zip", 1700000000123);
    ASSERT_TRUE(begun) << begun.error();
    auto const& id = begun->operation_id;
    ASSERT_TRUE(imports::is_operation_id(id));
    // "import_" is seven characters long. What follows it is shared by the operation, template and
    // instance ids, so the expected texts can be built from the one generated id.
    auto const digits = id.substr(7);
    std::string const digest = sha256::sha256_hex(source);

    // The interface form has its own fixed key order, which this comparison of the whole text pins
    // along with the null fields of a fresh operation.
    EXPECT_EQ(imports::operation_interface_json(*begun).dump(),
        R"({"schemaVersion":1,"operationId":")" + id + R"(","templateId":"template-)" + digits
            + R"(","templateInstanceId":"tinst_)" + digits
            + R"(","identityKey":"user-1","state":"prepared","acknowledged":false,"title":null,"importedAt":null,)"
            + R"("importOrdinal":null,"archiveSha256":")" + digest
            + R"(","baselineDigest":null,"errorCode":null,"createdAt":1700000000123})");
    // The stored form holds the same fields sorted by byte value, so importOrdinal comes before
    // importedAt because a capital O sorts below a small e.
    EXPECT_EQ(file_bytes(operation_folder(id) / "operation.json"),
        R"({"acknowledged":false,"archiveSha256":")" + digest
            + R"(","baselineDigest":null,"createdAt":1700000000123,"errorCode":null,"identityKey":"user-1",)"
            + R"("importOrdinal":null,"importedAt":null,"operationId":")" + id
            + R"(","schemaVersion":1,"state":"prepared","templateId":"template-)" + digits
            + R"(","templateInstanceId":"tinst_)" + digits + R"(","title":null})");
    EXPECT_EQ(file_bytes(operation_folder(id) / "source.zip"), source);
    // The lock is taken on the file itself and needs no content, so the file stays empty.
    EXPECT_EQ(fs::file_size(m_root / ".imports/.lock"), 0u);
    // Masking with perms::all drops the set-id and sticky bits; what remains must be 0700, with
    // nothing for group or others.
    EXPECT_EQ(fs::status(m_root / ".imports").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(outcome(imports::get_operation(m_root, id, "user-1")), "ok");
}

// Each folder the import area makes (`.imports`, an operation folder, `.ordinals`) is followed at once by a flush
// of its parent, so its name is on disk before anything is written into it.
TEST_F(ImportStoreTest, NewFoldersHaveTheirParentFlushedAtOnce)
{
    write_bytes(m_dir / "picked.zip", "PK\x03\x04");
    std::vector<std::pair<file_system::WriteStep, fs::path>> steps;
    // The hook sees each mutating file call with its path; returning true lets the call go ahead,
    // so this one only records.
    file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const& path) {
        steps.emplace_back(step, path);
        return true;
    });
    auto begun = imports::begin_import(m_root, "user-1", m_dir / "picked.zip", 1700000000123);
    // A failed begin has no operation to reserve for, so its error is carried into the same type
    // and the single assertion below reports whichever call failed.
    auto reserved = begun ? imports::reserve_ordinal(m_root, *begun, "Title", 1700000000123)
                          : std::expected<void, std::string>(std::unexpect, begun.error());
    // The hook writes to the local `steps`, so it is cleared before an assertion can leave the
    // test.
    file_system::set_write_step_hook({});
    ASSERT_EQ(outcome(reserved), "ok");

    std::vector<fs::path> made;
    for (std::size_t at = 0; at < steps.size(); ++at) {
        if (steps[at].first != file_system::WriteStep::MakeDirectory)
            continue;
        made.push_back(steps[at].second);
        // A folder made as the very last step would have no flush after it, and reading the next
        // entry would run past the end.
        ASSERT_LT(at + 1, steps.size());
        EXPECT_EQ(steps[at + 1].first, file_system::WriteStep::Sync) << steps[at].second;
        EXPECT_EQ(steps[at + 1].second, steps[at].second.parent_path()) << steps[at].second;
    }
    // Begin makes the first two folders and the reservation the third. Comparing the full list
    // also keeps the loop above from passing with nothing to check.
    EXPECT_EQ(made, (std::vector<fs::path> { m_root / ".imports", operation_folder(begun->operation_id),
                        m_root / ".imports" / ".ordinals" }));
}

TEST_F(ImportStoreTest, ABeginThatFailsBeforeItsSourceIsInPlaceLeavesNoOperation)
{
    write_bytes(m_dir / "small.zip", "PK");
    fs::create_symlink(m_dir / "small.zip", m_dir / "link.zip");
    fs::create_directory(m_dir / "folder.zip");
    {
        // Opening the stream is enough to create the file, and closing it at the end of the block
        // leaves an empty one for resize_file, which needs an existing file.
        std::ofstream big(m_dir / "big.zip", std::ios::binary);
    }
    // 100 * 1,048,576 is 104,857,600, so this is one byte too many; the length is set without
    // writing the content.
    fs::resize_file(m_dir / "big.zip", 104'857'601);
    struct Row {
        char const* name;
        std::string key;
        char const* file;
        char const* error;
    };
    Row const rows[] = {
        { "empty key", "", "small.zip", "template.package.import_identity_changed" },
        { "key of 4097 bytes", std::string(4097, 'k'), "small.zip", "template.package.import_identity_changed" },
        { "a folder", "user-1", "folder.zip", "template.package.non_regular_file" },
        { "a link", "user-1", "link.zip", "template.package.symlink_forbidden" },
        { "one byte over 100 MiB", "user-1", "big.zip", "template.package.file_too_large" },
        { "missing", "user-1", "missing.zip", "template.package.import_recovery_required" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(imports::begin_import(m_root, row.key, m_dir / row.file, 1)), row.error);
        // The rows share one root, so a folder left by one row would also show up in the rows
        // after it.
        EXPECT_EQ(operation_folders(), std::vector<std::string>());
    }
    // Only the rename that gives the copy its final name is made to fail. The copying is done by
    // then, so begin has to take back the operation folder it already made.
    file_system::set_write_step_hook([](file_system::WriteStep step, fs::path const& path) {
        return !(step == file_system::WriteStep::Rename && path.filename() == "source.zip");
    });
    EXPECT_EQ(outcome(imports::begin_import(m_root, "user-1", m_dir / "small.zip", 1)),
        "template.package.install_conflict");
    EXPECT_EQ(operation_folders(), std::vector<std::string>());
}

// A disk too small for the copy: the failure says so after its code, and no operation stays behind.
TEST_F(ImportStoreTest, ABeginOnAFullDiskSaysSoAndLeavesNoOperation)
{
    // The source is 1 MiB and the disk 65,536 bytes, a sixteenth of that, so the copy cannot fit
    // whatever else is stored.
    write_bytes(m_dir / "picked.zip", std::string(1'048'576, 'z'));
    auto const answer = test_support::run_on_small_disk(m_root, 65'536, [&] {
        // The folders are counted inside the callback, while the small disk is in use, and the
        // count travels back in the same string as the outcome.
        auto const begun = outcome(imports::begin_import(m_root, "user-1", m_dir / "picked.zip", 1));
        return begun + "|" + std::to_string(operation_folders().size());
    });
    if (!answer)
        GTEST_SKIP() << "this system allows no mount namespace for a small tmpfs";
    // The text after the code is the system's own message for error 28, and the final 0 is the
    // number of operation folders left.
    EXPECT_EQ(*answer, "template.package.stage_failed: No space left on device (os error 28)|0");
}

TEST_F(ImportStoreTest, RecordsAreReadUpToTheirCapAndFoundByTheirOwner)
{
    place(import_fixture::record());
    auto const path = operation_folder() / "operation.json";
    auto const bytes = file_bytes(path);
    // Trailing spaces are legal after a JSON value, so the record keeps its meaning and only its
    // size changes: 65,536 bytes are still read.
    write_bytes(path, bytes + std::string(65'536 - bytes.size(), ' '));
    EXPECT_EQ(outcome(imports::get_operation(m_root, import_fixture::OPERATION_ID, "user-1")), "ok");
    EXPECT_EQ(outcome(imports::get_operation(m_root, import_fixture::OPERATION_ID, "user-2")),
        "template.package.import_identity_changed");
    // One space more and the right owner is refused too, so the size alone decides.
    write_bytes(path, bytes + std::string(65'537 - bytes.size(), ' '));
    EXPECT_EQ(outcome(imports::get_operation(m_root, import_fixture::OPERATION_ID, "user-1")),
        "template.package.file_too_large");

    // Well formed, but no folder has this id. Neither call may create one, or a mistyped id would
    // leave an empty operation behind.
    auto const unknown = "import_ffffffffffffffffffffffffffffffff";
    EXPECT_EQ(outcome(imports::lock_preparation(m_root, unknown, "user-1")), "template.package.import_recovery_required");
    EXPECT_EQ(outcome(imports::persist_operation(m_root, import_fixture::record(unknown))),
        "template.package.import_recovery_required");
    EXPECT_FALSE(fs::exists(m_root / ".imports" / unknown));
    // The length is right but the hex digits are capitals: an id has one spelling, so it cannot
    // name two folders.
    EXPECT_EQ(outcome(imports::operation_dir(m_root, "import_0123456789ABCDEF0123456789ABCDEF")),
        "template.package.path_invalid");
}

TEST_F(ImportStoreTest, OrdinalsCountTitlesThatNormaliseAlikeWithinOneSecond)
{
    auto first = import_fixture::record();
    auto second = import_fixture::record("import_11111111111111111111111111111111");
    auto third = import_fixture::record("import_22222222222222222222222222222222");
    auto fourth = import_fixture::record("import_33333333333333333333333333333333");
    // Pointers, because reserve_ordinal later writes the title, time and ordinal into these same
    // objects.
    for (auto const* operation : { &first, &second, &third, &fourth })
        place(*operation);

    ASSERT_EQ(outcome(imports::reserve_ordinal(m_root, first, "My Title", 1700000000123)), "ok");
    // Outer spaces, repeated spaces and case do not count, so this is "my title" again.
    // 1700000000999 ms falls in second 1700000000 like the first call, which makes it number 2.
    ASSERT_EQ(outcome(imports::reserve_ordinal(m_root, second, "  my   TITLE ", 1700000000999)), "ok");
    // The first two letters are the full-width forms of M and y. The title still normalises to "my
    // title", but 1700000001000 ms is the next second, so counting starts again at 1.
    ASSERT_EQ(outcome(imports::reserve_ordinal(m_root, third, "\xEF\xBC\xAD\xEF\xBD\x99 Title", 1700000001000)), "ok");
    EXPECT_EQ(first.import_ordinal, 1u);
    EXPECT_EQ(second.import_ordinal, 2u);
    // Only the counting uses the normalised title; the operation keeps the title as it was given.
    EXPECT_EQ(second.title, "  my   TITLE ");
    EXPECT_EQ(second.imported_at, 1700000000999u);
    EXPECT_EQ(third.import_ordinal, 1u);
    // Both titles share one slot, which holds the last number given out, not an entry for each
    // operation.
    EXPECT_EQ(file_bytes(m_root / ".imports/.ordinals/1700000000.json"),
        R"({"slots":{"sha256:028d7821ff535a17f2645b6ec3079e9164076570c245d63a4b5f1b22e718d804":2}})");
    EXPECT_EQ(imports::normalized_title("\xEF\xBC\xAD\xEF\xBD\x99 Title"), "my title");
    EXPECT_EQ(imports::get_operation(m_root, second.operation_id, "user-1")->import_ordinal, 2u);

    auto const before = file_bytes(m_root / ".imports/.ordinals/1700000000.json");
    // An operation that already has an ordinal keeps it and the counter file stays as it was, so a
    // repeated call uses up no number.
    ASSERT_EQ(outcome(imports::reserve_ordinal(m_root, second, "My Title", 1700000000500)), "ok");
    EXPECT_EQ(second.import_ordinal, 2u);
    EXPECT_EQ(file_bytes(m_root / ".imports/.ordinals/1700000000.json"), before);
    EXPECT_EQ(outcome(imports::reserve_ordinal(m_root, fourth, std::string(4097, 't'), 1)),
        "template.package.manifest_invalid");
    EXPECT_FALSE(fourth.import_ordinal);

    // The file name is the time in whole seconds, so 5,000 ms reads 5.json. An unknown key or,
    // below, a negative count is refused instead of being counted from.
    write_bytes(m_root / ".imports/.ordinals/5.json", R"({"slots":{},"other":1})");
    EXPECT_EQ(outcome(imports::reserve_ordinal(m_root, fourth, "T", 5'000)), "template.package.import_recovery_required");
    write_bytes(m_root / ".imports/.ordinals/6.json", R"({"slots":{"k":-1}})");
    EXPECT_EQ(outcome(imports::reserve_ordinal(m_root, fourth, "T", 6'000)), "template.package.import_recovery_required");
    EXPECT_FALSE(imports::get_operation(m_root, fourth.operation_id, "user-1")->import_ordinal);
}

TEST_F(ImportStoreTest, ReleasingRemovesWhatTheImportKeepsAndRefusesWhatItDidNotMake)
{
    write_bytes(m_dir / "picked.zip", "PK");
    auto begun = imports::begin_import(m_root, "user-1", m_dir / "picked.zip", 1);
    ASSERT_TRUE(begun);
    auto const id = begun->operation_id;
    auto const folder = operation_folder(id);
    // Adds what an interrupted import could leave beside the source, a nested verification folder
    // and half a copy, so that one release has to clear all three.
    fs::create_directories(folder / "verification/deep");
    write_bytes(folder / "source.partial", "half");
    EXPECT_EQ(outcome(imports::release_source(m_root, id)), "ok");
    EXPECT_FALSE(fs::exists(folder / "source.zip"));
    EXPECT_FALSE(fs::exists(folder / "source.partial"));
    EXPECT_FALSE(fs::exists(folder / "verification"));
    // Nothing is left to remove and the answer is still ok, so a release can be repeated.
    EXPECT_EQ(outcome(imports::release_source(m_root, id)), "ok");

    // The code says symlink, but it also answers for a plain file where a folder belongs.
    write_bytes(folder / "verification", "");
    EXPECT_EQ(outcome(imports::clean_verification(m_root, id)), "template.package.symlink_forbidden");
    write_bytes(folder / "staging", "");
    EXPECT_EQ(outcome(imports::clean_stage(m_root, id)), "template.package.symlink_forbidden");
    fs::remove(folder / "staging");
    EXPECT_EQ(outcome(imports::clean_stage(m_root, id)), "ok");
    fs::create_directory_symlink(m_dir.path(), folder / "source.zip");
    EXPECT_EQ(outcome(imports::release_source(m_root, id)), "template.package.symlink_forbidden");
    // This file lies in the folder the link points to, so its survival shows that nothing was
    // removed through the link.
    EXPECT_TRUE(fs::exists(m_dir / "picked.zip"));
}

TEST_F(ImportStoreTest, TheSourceLookupRecordsADigestACrashLeftUnrecorded)
{
    auto operation = import_fixture::record();
    place(operation);
    // Puts the source in place behind the record's back, as if a crash came after the copy and
    // before its digest was stored.
    write_bytes(operation_folder() / "source.zip", "abc");
    auto source = imports::source_path(m_root, operation.operation_id, "user-1");
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(*source, operation_folder() / "source.zip");
    // The SHA-256 of "abc". It is read back from the stored record, so the lookup must have saved
    // it and not just computed it.
    EXPECT_EQ(imports::get_operation(m_root, operation.operation_id, "user-1")->archive_sha256,
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    operation.state = "cancelled";
    ASSERT_EQ(outcome(imports::persist_operation(m_root, operation)), "ok");
    EXPECT_EQ(outcome(imports::source_path(m_root, operation.operation_id, "user-1")), "template.package.cancelled");
}

TEST_F(ImportStoreTest, TheRootLockWaitsForAnotherProcessAndRefusesAFolderInItsPlace)
{
    // Creates the lock file for the child to open. The returned lock is a temporary, and the test
    // counts on its being let go at the end of the statement.
    ASSERT_TRUE(imports::lock_root(m_root));
    auto const lock = m_root / ".imports/.lock";
    auto const ready = m_dir / "ready";
    auto const done = m_dir / "done";
    pid_t const holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // `ready` appears only once flock holds the lock, and `done` just before it lets go. So
        // `done` must exist by the time the parent gets the lock.
        auto const script = "touch '" + ready.string() + "'; sleep 0.2; touch '" + done.string() + "'";
        ::execlp("flock", "flock", lock.c_str(), "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Without this wait the parent could take the lock before the child and prove nothing.
    ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(ready); }));
    auto held = imports::lock_root(m_root);
    EXPECT_TRUE(held);
    EXPECT_TRUE(fs::exists(done)) << "the lock was taken while the other process held it";
    held->release();
    int status = 0;
    // Collects the child so that it does not stay behind as a zombie; how it ended is not checked.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);

    fs::remove(lock);
    fs::create_directory(lock);
    EXPECT_EQ(outcome(imports::lock_root(m_root)), "template.package.symlink_forbidden");
    EXPECT_EQ(outcome(imports::lock_root(m_dir / "missing-root")), "template.package.import_recovery_required");
}

} // namespace
