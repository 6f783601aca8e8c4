/*
 * Pins down the on-disk records behind a template's install or delete. The first half works on
 * text alone, turning grant and marker strings into structs and back, then breaking one detail at
 * a time to show the parser refuses it. The second half writes real files under a temporary root,
 * where a marker announces work in progress and a receipt records how it ended. Both halves share
 * one set of sample values, so the texts, the structs and the signed-in identity must be changed
 * together.
 */
#include "template_package_broker/maintenance/maintenance_records.h"

#include "file_system/file_system.h"
#include "support/strict_json.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/maintenance/native_maintenance_guard.h"

#include "../support/file_text.h"
#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace broker = template_package_broker;
namespace fs = std::filesystem;
using test_support::file_text;

// Covers many causes on purpose: a marker already present, a link in its place, an interrupted
// write, an oversized or missing file, and a receipt that belongs to someone else all give this
// code. An assertion on it therefore shows that the call refused, not why.
constexpr auto MR_RECOVERY = "template.package.maintenance_recovery_required";
// Given when a template id or a path is unusable in itself, as opposed to a usable path whose file
// is missing or wrong.
constexpr auto MR_PATH_INVALID = "template.package.path_invalid";

// The error text of a failed result, or "" when it succeeded.
template <class T>
std::string mr_error(std::expected<T, std::string> const& result)
{
    return result ? std::string() : result.error();
}

// Same values as mr_grant(), in the order the writer emits them. It is compared as an exact
// string, so reordering keys here breaks the test. An absent rejection code is left out of the
// text, not written as null.
std::string const MR_GRANT_TEXT = R"({"operationId":"maint_1","templateId":"alpha","templateInstanceId":"tinst_1",)"
                                  R"("operation":"delete","identityKey":"key","maintenanceToken":"token","state":"active"})";

broker::MaintenanceGrant mr_grant()
{
    return { "maint_1", "alpha", "tinst_1", "delete", "key", "token", "active", std::nullopt };
}

// The defaults match MR_MARKER_TEXT; a test passes another operation or phase when it needs one.
// The two empty values at the end are the grant and the install proof.
broker::NativeMaintenanceMarker mr_marker(std::string operation = "delete", std::string phase = "requested")
{
    return { 1, "maint_1", "alpha", "tinst_1", std::move(operation), "user-1", "company-1", std::move(phase),
        std::nullopt, std::nullopt };
}

// Unlike the rejection code of a grant, an empty grant or install proof is written out as null.
std::string const MR_MARKER_TEXT = R"({"schemaVersion":1,"operationId":"maint_1","templateId":"alpha",)"
                                   R"("templateInstanceId":"tinst_1","operation":"delete","externalUserId":"user-1",)"
                                   R"("companyId":"company-1","phase":"requested","grant":null,"installProof":null})";

// Changes the first match alone. Both sample texts hold a single closing brace, at the very end,
// so replacing "}" with ",...}" adds a member to the object. A pattern that is not found fails the
// test, since an unchanged text would otherwise be tested as if it were malformed.
std::string mr_replace(std::string text, std::string const& from, std::string const& to)
{
    auto const at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(MaintenanceGrantRecord, ReadsStrictlyAndWritesItsKeysInOrder)
{
    auto const grant = broker::read_maintenance_grant(*strict_json::parse(MR_GRANT_TEXT, 2));
    ASSERT_TRUE(grant);
    EXPECT_EQ(*grant, mr_grant());
    EXPECT_EQ(broker::maintenance_grant_json(*grant).dump(), MR_GRANT_TEXT);

    auto const rejected = broker::read_maintenance_grant(
        *strict_json::parse(mr_replace(MR_GRANT_TEXT, "}", R"(,"rejectionCode":"task_occupied"})"), 2));
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->rejection_code, "task_occupied");
    EXPECT_NE(*rejected, mr_grant());
    EXPECT_EQ(broker::read_maintenance_grant(*strict_json::parse(broker::maintenance_grant_json(*rejected).dump(), 2)),
        rejected);

    // An explicit null must read the same as a missing rejection code, so the result equals the
    // plain grant.
    auto null_rejection = broker::read_maintenance_grant(
        *strict_json::parse(mr_replace(MR_GRANT_TEXT, "}", R"(,"rejectionCode":null})"), 2));
    EXPECT_EQ(null_rejection, mr_grant());

    // Shows that the token takes part in equality; without that, the comparisons above could pass
    // with a wrong token.
    auto other_token = mr_grant();
    other_token.maintenance_token = "token2";
    EXPECT_NE(other_token, mr_grant());

    // Each text is well-formed JSON, so the refusal comes from the grant reader: an unknown key, a
    // missing state, wrong value types, an operation that is not accepted, and values that are not
    // objects.
    std::vector<std::string> const not_grants = {
        mr_replace(MR_GRANT_TEXT, "}", R"(,"extra":1})"),
        mr_replace(MR_GRANT_TEXT, R"(,"state":"active")", ""),
        mr_replace(MR_GRANT_TEXT, R"("state":"active")", R"("state":1)"),
        mr_replace(MR_GRANT_TEXT, R"("operation":"delete")", R"("operation":"update")"),
        mr_replace(MR_GRANT_TEXT, "}", R"(,"rejectionCode":7})"),
        "[]",
        "null",
    };
    for (auto const& text : not_grants)
        EXPECT_FALSE(broker::read_maintenance_grant(*strict_json::parse(text, 2))) << text;
}

TEST(MaintenanceMarkerRecord, IsCompactInDeclaredOrderAndReadsBack)
{
    EXPECT_EQ(broker::maintenance_marker_json(mr_marker()), MR_MARKER_TEXT);
    EXPECT_EQ(broker::parse_maintenance_marker(MR_MARKER_TEXT), mr_marker());

    // Fills both optional parts so the round trip covers them. The grant is read as a record of
    // its own: it says "delete" inside an "install" marker and still comes back unchanged.
    auto full = mr_marker("install", "mutating");
    full.grant = mr_grant();
    full.install_proof = broker::InstallRecoveryProof { std::nullopt, "sha256:" + std::string(64, 'a') };
    EXPECT_EQ(broker::parse_maintenance_marker(broker::maintenance_marker_json(full)), full);

    // Dropping both optional keys equals writing them as null. This leniency does not extend to
    // the other fields: a marker without companyId is refused in the next test.
    auto const without_optional = mr_replace(MR_MARKER_TEXT, R"(,"grant":null,"installProof":null)", "");
    EXPECT_EQ(broker::parse_maintenance_marker(without_optional), mr_marker());
}

TEST(MaintenanceMarkerRecord, RefusesEveryMalformedMarker)
{
    // One defect per entry: unsupported version, phase or operation, an unknown key, an id that is
    // too long or holds a slash, a reserved device name as template id, a missing field, and wrong
    // shapes for the optional parts. The last two are a repeated key, refused even though both
    // values agree, and a leading byte order mark.
    std::vector<std::string> const invalid = {
        mr_replace(MR_MARKER_TEXT, R"("schemaVersion":1)", R"("schemaVersion":2)"),
        mr_replace(MR_MARKER_TEXT, R"("phase":"requested")", R"("phase":"finished")"),
        mr_replace(MR_MARKER_TEXT, R"("phase":"requested")", R"("phase":"core_pending")"),
        mr_replace(MR_MARKER_TEXT, R"("operation":"delete")", R"("operation":"update")"),
        mr_replace(MR_MARKER_TEXT, "}", R"(,"extra":null})"),
        mr_replace(MR_MARKER_TEXT, "maint_1", std::string(129, 'm')),
        mr_replace(MR_MARKER_TEXT, "tinst_1", "tinst/1"),
        mr_replace(MR_MARKER_TEXT, R"("templateId":"alpha")", R"("templateId":"con")"),
        mr_replace(MR_MARKER_TEXT, R"(,"companyId":"company-1")", ""),
        mr_replace(MR_MARKER_TEXT, R"("grant":null)", R"("grant":{"state":"active"})"),
        mr_replace(MR_MARKER_TEXT, R"("installProof":null)", R"("installProof":[])"),
        mr_replace(MR_MARKER_TEXT, "}", R"(,"phase":"requested"})"),
        "\xEF\xBB\xBF" + MR_MARKER_TEXT,
    };
    for (auto const& text : invalid)
        EXPECT_FALSE(broker::parse_maintenance_marker(text)) << text;
    // The longest accepted operation id is 128 characters; 129 is refused above. If parsing
    // failed, the fallback marker would yield "maint_1" and the comparison would fail without
    // touching an empty result.
    EXPECT_EQ(broker::parse_maintenance_marker(mr_replace(MR_MARKER_TEXT, "maint_1", std::string(128, 'm')))
                  .value_or(mr_marker())
                  .operation_id,
        std::string(128, 'm'));
}

class MaintenanceFilesTest : public ::testing::Test {
protected:
    // The hook outlives the test object, so one left set would make writes fail in later tests.
    void TearDown() override { file_system::set_write_step_hook({}); }

    [[nodiscard]] fs::path marker_path() const { return *broker::maintenance_marker_path(m_root, "alpha"); }
    // Sorted because directory order is unspecified. It lists everything in the root, which is how
    // the tests notice a leftover temporary file. The root must exist, or the iterator throws.
    [[nodiscard]] std::vector<std::string> root_names() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(m_root))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::TempDir m_dir { "kelvo-maintenance" };
    // Must stay declared after m_dir, whose path it uses. The folder is not created here, so a
    // test that needs it before the first write creates it itself.
    fs::path m_root = m_dir.path() / "root";
    // The user and company match mr_marker(), which is what lets this identity read the receipts
    // written from it.
    mcp_editable_config::TemplateMaintenanceIdentity m_identity { 3, "user-1", "company-1" };
};

TEST_F(MaintenanceFilesTest, FirstMarkerIsLinkedInWholeAndNeverReplacesOne)
{
    // The last argument marks a first write, which must not replace anything. The root does not
    // exist yet, so the write also has to create it.
    ASSERT_TRUE(broker::write_maintenance_marker(marker_path(), mr_marker(), true));
    EXPECT_EQ(file_text(marker_path()), MR_MARKER_TEXT);
    EXPECT_EQ(fs::status(marker_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(root_names(), std::vector<std::string> { ".alpha.maintenance.json" });

    // A different operation makes its text differ from the first marker, so the unchanged file
    // proves that nothing was replaced.
    auto second = mr_marker("install");
    EXPECT_EQ(mr_error(broker::write_maintenance_marker(marker_path(), second, true)), MR_RECOVERY);
    EXPECT_EQ(file_text(marker_path()), MR_MARKER_TEXT);
    EXPECT_EQ(root_names(), std::vector<std::string> { ".alpha.maintenance.json" }); // the temporary is gone

    // With false as last argument the write replaces the existing marker, as a change of phase
    // needs.
    auto active = mr_marker("delete", "active");
    active.grant = mr_grant();
    ASSERT_TRUE(broker::write_maintenance_marker(marker_path(), active, false));
    EXPECT_EQ(broker::read_maintenance_marker(marker_path()), active);
    EXPECT_EQ(root_names(), std::vector<std::string> { ".alpha.maintenance.json" });
}

TEST_F(MaintenanceFilesTest, FirstMarkerRefusesALinkAndACutWriteLeavesNoMarker)
{
    fs::create_directories(m_root);
    // The link points at nothing. A write that followed it would create elsewhere.json, so the
    // test checks that the target stays absent as well as the refusal.
    fs::create_symlink(m_root / "elsewhere.json", marker_path());
    EXPECT_EQ(mr_error(broker::write_maintenance_marker(marker_path(), mr_marker(), true)), MR_RECOVERY);
    EXPECT_FALSE(fs::exists(m_root / "elsewhere.json"));
    fs::remove(marker_path());

    for (auto const step : { file_system::WriteStep::Write, file_system::WriteStep::Sync, file_system::WriteStep::Link }) {
        // Returning false makes the chosen step fail while the others go ahead. Wherever the write
        // is cut, neither a marker nor its temporary may remain, so the next pass starts from an
        // empty root.
        file_system::set_write_step_hook([step](file_system::WriteStep at, fs::path const&) { return at != step; });
        EXPECT_EQ(mr_error(broker::write_maintenance_marker(marker_path(), mr_marker(), true)), MR_RECOVERY);
        file_system::set_write_step_hook({});
        EXPECT_TRUE(root_names().empty()) << static_cast<int>(step);
    }
}

TEST_F(MaintenanceFilesTest, MarkerFileReaderRefusesWhatIsNotASmallRegularFile)
{
    // Lengthens the user id until the text has exactly the wanted size: the added count is size
    // minus the current length, so 16'384 gives 16'384 bytes of valid marker. Size must not be
    // below the plain text's length, or the unsigned subtraction wraps.
    auto padded = [](std::size_t size) {
        auto text = MR_MARKER_TEXT;
        return mr_replace(text, "user-1", "user-1" + std::string(size - text.size(), 'u'));
    };
    test_support::write_file(marker_path(), padded(16'384));
    EXPECT_TRUE(broker::read_maintenance_marker(marker_path()));
    // One byte over the limit. The text is still a valid marker, so size alone causes the refusal.
    test_support::write_file(marker_path(), padded(16'385));
    EXPECT_EQ(mr_error(broker::read_maintenance_marker(marker_path())), MR_RECOVERY);

    test_support::write_file(m_root / "real.json", MR_MARKER_TEXT);
    fs::remove(marker_path());
    // The target is a valid marker of acceptable size, so it is the link itself that gets refused.
    fs::create_symlink(m_root / "real.json", marker_path());
    EXPECT_EQ(mr_error(broker::read_maintenance_marker(marker_path())), MR_RECOVERY);
    fs::remove(marker_path());
    EXPECT_EQ(mr_error(broker::read_maintenance_marker(marker_path())), MR_RECOVERY);
    fs::create_directory(marker_path());
    EXPECT_EQ(mr_error(broker::read_maintenance_marker(marker_path())), MR_RECOVERY);
}

TEST_F(MaintenanceFilesTest, PathsRefuseWhatIsNotATemplateFolderName)
{
    EXPECT_EQ(marker_path(), m_root / ".alpha.maintenance.json");
    EXPECT_EQ(*broker::maintenance_completion_path(m_root, "alpha"), m_root / ".alpha.maintenance-completed.json");
    // Reserved device names are refused in either case, as are the empty name, a leading dot, a
    // separator and the parent folder.
    for (auto const id : { "con", "", ".alpha", "a/b", "..", "COM1" }) {
        EXPECT_EQ(mr_error(broker::maintenance_marker_path(m_root, id)), MR_PATH_INVALID) << id;
        EXPECT_EQ(mr_error(broker::maintenance_completion_path(m_root, id)), MR_PATH_INVALID) << id;
    }
    EXPECT_EQ(mr_error(broker::write_maintenance_marker("relative", mr_marker(), true)), MR_PATH_INVALID);
}

TEST_F(MaintenanceFilesTest, ReceiptRecordsWhetherTheTemplateMustBeReinstalled)
{
    struct Case {
        char const* operation;
        char const* phase;
        bool reinstall;
    };
    // An install that did not reach "settled" leaves a template that must be installed again; a
    // settled install or a deletion in any of these phases does not. Each pass overwrites the
    // receipt of the one before.
    for (auto const& [operation, phase, reinstall] : std::vector<Case> { { "install", "requested", true },
             { "install", "active", true }, { "install", "mutating", true }, { "install", "settled", false },
             { "delete", "requested", false }, { "delete", "mutating", false }, { "delete", "settled", false } }) {
        ASSERT_TRUE(broker::record_maintenance_completion(m_root, mr_marker(operation, phase)));
        auto const result = broker::completion_receipt(m_root, m_identity, "maint_1", "alpha", "tinst_1");
        ASSERT_TRUE(result) << operation << phase;
        EXPECT_EQ(*result, (broker::MaintenanceRetryResult { "recovered", operation, reinstall }));
    }
    // This is the receipt of the last case, the settled deletion. Neither phase nor grant is kept,
    // so the reinstall answer has to be worked out when the receipt is written.
    EXPECT_EQ(file_text(m_root / ".alpha.maintenance-completed.json"),
        R"({"operationId":"maint_1","templateId":"alpha","templateInstanceId":"tinst_1","operation":"delete",)"
        R"("externalUserId":"user-1","companyId":"company-1","requiresReinstall":false})");
    EXPECT_EQ(broker::maintenance_retry_result_json({ "recovered", "delete", false }).dump(),
        R"({"status":"recovered","operation":"delete","requiresReinstall":false})");
    EXPECT_EQ(root_names(), std::vector<std::string> { ".alpha.maintenance-completed.json" }); // no marker written

    // The caller's value wins over the derived one: a requested deletion would give false, as in
    // the table above.
    ASSERT_TRUE(broker::record_maintenance_completion_with_reinstall(m_root, mr_marker("delete", "requested"), true));
    EXPECT_TRUE(broker::completion_receipt(m_root, m_identity, "maint_1", "alpha", "tinst_1")->requires_reinstall);
}

TEST_F(MaintenanceFilesTest, ReceiptOfAnotherOperationOrIdentityIsRefused)
{
    ASSERT_TRUE(broker::record_maintenance_completion(m_root, mr_marker()));
    auto const other_user = mcp_editable_config::TemplateMaintenanceIdentity { 3, "user-2", "company-1" };
    auto const other_company = mcp_editable_config::TemplateMaintenanceIdentity { 3, "user-1", "company-2" };
    // Each call changes one detail of a matching request. For "beta" there is no receipt at all,
    // which gives the same code, while "con" fails earlier because no path can be formed.
    EXPECT_EQ(mr_error(broker::completion_receipt(m_root, other_user, "maint_1", "alpha", "tinst_1")), MR_RECOVERY);
    EXPECT_EQ(mr_error(broker::completion_receipt(m_root, other_company, "maint_1", "alpha", "tinst_1")), MR_RECOVERY);
    EXPECT_EQ(mr_error(broker::completion_receipt(m_root, m_identity, "maint_2", "alpha", "tinst_1")), MR_RECOVERY);
    EXPECT_EQ(mr_error(broker::completion_receipt(m_root, m_identity, "maint_1", "alpha", "tinst_2")), MR_RECOVERY);
    EXPECT_EQ(mr_error(broker::completion_receipt(m_root, m_identity, "maint_1", "beta", "tinst_1")), MR_RECOVERY);
    EXPECT_EQ(mr_error(broker::completion_receipt(m_root, m_identity, "maint_1", "con", "tinst_1")), MR_PATH_INVALID);

    auto const receipt = m_root / ".alpha.maintenance-completed.json";
    auto const base = file_text(receipt);
    // The identity grows together with the file, since a receipt for another user would be refused
    // whatever its size. The padding brings the receipt to exactly 4096 bytes, which is still
    // accepted.
    auto const long_user = mcp_editable_config::TemplateMaintenanceIdentity { 3, "user-1" + std::string(4096 - base.size(), 'u'), "company-1" };
    test_support::write_file(receipt, mr_replace(base, "user-1", long_user.cloud_external_user_id));
    EXPECT_TRUE(broker::completion_receipt(m_root, long_user, "maint_1", "alpha", "tinst_1"));
    test_support::write_file(receipt, mr_replace(base, "user-1", long_user.cloud_external_user_id + "u"));
    EXPECT_EQ(mr_error(broker::completion_receipt(m_root, long_user, "maint_1", "alpha", "tinst_1")), MR_RECOVERY);
    // The reinstall flag is required; a receipt without it is refused, not read as false.
    test_support::write_file(receipt, mr_replace(base, R"(,"requiresReinstall":false)", ""));
    EXPECT_EQ(mr_error(broker::completion_receipt(m_root, m_identity, "maint_1", "alpha", "tinst_1")), MR_RECOVERY);
}

TEST_F(MaintenanceFilesTest, TemplateWorkIsRefusedWhileAnythingStandsAtTheMarker)
{
    fs::create_directories(m_root);
    EXPECT_TRUE(broker::ensure_no_native_maintenance(m_root / "alpha"));
    // The content is not a marker, yet it blocks work: whatever stands at that path may be the
    // trace of an unfinished operation.
    test_support::write_file(marker_path(), "torn");
    EXPECT_EQ(mr_error(broker::ensure_no_native_maintenance(m_root / "alpha")), MR_RECOVERY);
    fs::remove(marker_path());
    fs::create_directory(marker_path());
    EXPECT_EQ(mr_error(broker::ensure_no_native_maintenance(m_root / "alpha")), MR_RECOVERY);
    fs::remove(marker_path());
    // A dangling link counts too, although a check that follows links would report nothing there.
    fs::create_symlink(m_root / "missing", marker_path());
    EXPECT_EQ(mr_error(broker::ensure_no_native_maintenance(m_root / "alpha")), MR_RECOVERY);
    EXPECT_EQ(mr_error(broker::ensure_no_native_maintenance("alpha")), MR_PATH_INVALID);
    EXPECT_TRUE(broker::valid_snapshot_id("snap-1_A"));
    EXPECT_FALSE(broker::valid_snapshot_id(std::string(129, 'a')));
    EXPECT_FALSE(broker::valid_snapshot_id("snap.1"));
}

} // namespace
