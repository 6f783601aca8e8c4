// The export command and the package file picker over a scripted dialog service (answering from another thread,
// as the window's dialogs do), with HOME in a temporary folder and a signed-in identity: refusals before any
// dialog, cancel, a marker found after the dialog, a real export over an old file that leaves no scratch files,
// and a chosen folder swapped for a link during the build.
#include "template_package_broker/building/package_export.h"

#include "file_system/file_system.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "support/file_text.h"
#include "support/dialog_app.h"
#include "support/entry_swap.h"
#include "support/temp_dir.h"
#include "template_package_broker/foundation/broker_foundation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>

namespace package_export_test {

namespace fs = std::filesystem;
namespace broker = template_package_broker;

// The path is wrapped as it stands and nothing here touches the disk, so a test may name a target
// that does not exist yet.
shell::FileDialogAnswer export_test_picked(fs::path path)
{
    return { .outcome = shell::FileDialogOutcome::Picked, .path = std::move(path) };
}
// Cancelling counts as a success without a path, while NotLocalPath ends in an error. An
// unavailable dialog has no constant here; the tests script it as std::nullopt.
shell::FileDialogAnswer const EXPORT_TEST_CANCEL { .outcome = shell::FileDialogOutcome::Cancelled };
shell::FileDialogAnswer const EXPORT_TEST_NOT_LOCAL { .outcome = shell::FileDialogOutcome::NotLocalPath };

// The fixture gives every test its own home, output folder and scripted dialog, then SetUp signs
// in and writes one exportable template, my-template. An ASSERT that fails in SetUp keeps the test
// body from running, but TearDown still resets the identity.
class PackageExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("HOME", m_home.path().c_str(), 1);
        // The sign-in takes two steps, begin and then confirm, with the same snapshot passed to
        // both. It comes before the template root is asked for, as does the change of HOME, so
        // that the root is resolved for this identity inside the temporary home.
        mcp_editable_config::CloudIdentitySnapshot const signed_in { 1, "authenticated", "u1", "c1" };
        ASSERT_TRUE(mcp_editable_config::begin_cloud_identity_transition(signed_in).has_value());
        ASSERT_TRUE(mcp_editable_config::confirm_cloud_identity_transition(signed_in).has_value());
        auto root = broker::current_template_root();
        ASSERT_TRUE(root.has_value()) << root.error();
        m_root = *root;
        // An export needs both files. The no-deps template in the first test has TEMPLATE.md alone
        // and is refused with manifest_invalid.
        test_support::write_file(m_root / "my-template" / "TEMPLATE.md", "# Mine\n");
        test_support::write_file(
            m_root / "my-template" / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
    }

    // The sign-in is process-wide: tests that run later in this program expect none.
    void TearDown() override
    {
        (void)mcp_editable_config::cloud_identity_snapshot_state().with_locked(
            [](mcp_editable_config::CloudIdentityState& state) { state = {}; });
    }

    // Folds both sides of the result into one string, so a single comparison also catches a
    // success where an error was due. A cancelled export is a success holding JSON null and reads
    // "null"; a failure reads "error " and its code.
    std::string answer_text(std::expected<OrderedJson, std::string> const& answer)
    {
        return answer ? answer->dump() : "error " + answer.error();
    }

    // The home lookup is dereferenced without a check, so call this only after SetUp has set HOME.
    fs::path exports() const { return *broker::broker_app_home_dir() / "template-package-broker" / "exports"; }
    // A missing folder and an empty one both pass: the tests care that no build leftovers remain,
    // not whether the parent folder itself is kept.
    bool no_export_folder() const { return !fs::exists(exports()) || fs::is_empty(exports()); }

    test_support::TempDir m_home { "kelvo-export-home" };
    // Kept apart from the home, so that a listing of this folder shows just what an export put
    // beside its target.
    test_support::TempDir m_out { "kelvo-export-out" };
    fs::path m_root;
    // Hands out the scripted answers and records each request in shown, which lets a test prove
    // that a dialog did or did not open.
    test_support::DialogApp m_app;
};

TEST_F(PackageExport, BadRequestsAreRefusedBeforeAnyDialog)
{
    test_support::write_file(m_root / "no-deps" / "TEMPLATE.md", "# T\n");
    struct Row {
        char const* id;
        std::string error;
    };
    // The first three ids fail on their form alone: a reserved Windows device name, a parent
    // reference and a nested path. The other two are well formed but name a folder that does not
    // exist and one without its dependency manifest.
    Row const rows[] = {
        { "con", "template.package.path_invalid" },
        { "..", "template.package.path_invalid" },
        { "a/b", "template.package.path_invalid" },
        { "missing", "template.package.ref_invalid" },
        { "no-deps", "template.package.manifest_invalid" },
    };
    // A usable answer is ready on purpose: an export that opened the dialog too early would find a
    // target and show up in the check of shown below.
    m_app.answers = { export_test_picked(m_out / "x.zip") };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(answer_text(broker::template_package_broker_export_v2(m_app, row.id, "X")), "error " + row.error);
    }
    EXPECT_TRUE(m_app.shown.empty());
}

TEST_F(PackageExport, DialogOutcomesAndAMarkerFoundAfterTheDialog)
{
    // The four calls below take these answers in order, so adding or moving a call shifts the
    // outcome that each later one sees.
    m_app.answers = { EXPORT_TEST_CANCEL, std::nullopt, EXPORT_TEST_NOT_LOCAL, export_test_picked(m_out / "x.zip") };
    EXPECT_EQ(answer_text(broker::template_package_broker_export_v2(m_app, "my-template", "X")), "null");
    EXPECT_TRUE(no_export_folder());
    EXPECT_EQ(answer_text(broker::template_package_broker_export_v2(m_app, "my-template", "X")),
        "error template.package.dialog_unavailable");
    EXPECT_EQ(answer_text(broker::template_package_broker_export_v2(m_app, "my-template", "X")),
        "error template.package.path_invalid");

    // The marker is written after three calls have got as far as their dialogs. The fourth call
    // must open its dialog too, hence four requests in shown, and still refuse before anything
    // reaches x.zip.
    test_support::write_file(m_root / ".my-template.maintenance.json", "{}");
    EXPECT_EQ(answer_text(broker::template_package_broker_export_v2(m_app, "my-template", "X")),
        "error template.package.maintenance_recovery_required");
    EXPECT_EQ(m_app.shown.size(), 4u);
    EXPECT_FALSE(fs::exists(m_out / "x.zip"));
    EXPECT_TRUE(no_export_folder());
}

TEST_F(PackageExport, AChosenPathGetsThePackageOverTheOldFile)
{
    auto const target = m_out / "pkg.zip";
    test_support::write_file(target, "old");
    m_app.answers = { export_test_picked(target) };
    auto const answer = broker::template_package_broker_export_v2(m_app, "my-template", "My Template");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The keys are gathered in iteration order and compared as a list, so this pins their order as
    // well as their names.
    EXPECT_EQ(std::vector<std::string>({ "targetPath", "packageDigest", "overImportLimit" }),
        [&] {
            std::vector<std::string> keys;
            for (auto const& [key, value] : answer->items())
                keys.push_back(key);
            return keys;
        }());
    EXPECT_EQ((*answer)["targetPath"], target.string());
    EXPECT_TRUE(std::regex_match((*answer)["packageDigest"].get<std::string>(), std::regex("sha256:[0-9a-f]{64}")));
    EXPECT_EQ((*answer)["overImportLimit"], false);
    // ZIP archives with entries start with the letters PK, so this shows that the old text was
    // replaced without unpacking the result.
    EXPECT_EQ(test_support::file_text(target).substr(0, 2), "PK");
    // A temporary file left beside the target would appear here under another name.
    for (auto const& entry : fs::directory_iterator(m_out.path()))
        EXPECT_EQ(entry.path().filename(), "pkg.zip");
    // No fourth argument was passed, so the export folder must already be cleared when the call
    // returns.
    EXPECT_TRUE(no_export_folder());

    ASSERT_EQ(m_app.shown.size(), 1u);
    auto const& [kind, request] = m_app.shown[0];
    EXPECT_EQ(kind, "save");
    EXPECT_EQ(request.title, "Export Kelvo Template");
    // The proposed name comes from the template id, not from the "My Template" passed as the third
    // argument.
    EXPECT_EQ(request.proposed_name, "my-template.zip");
    EXPECT_EQ(request.filter_name, "Kelvo Template Package");
    EXPECT_EQ(request.filter_extensions, std::vector<std::string> { "zip" });
}

TEST_F(PackageExport, TheExportFolderGoesOnlyOnceTheAnswerIsOut)
{
    m_app.answers = { export_test_picked(m_out / "pkg.zip") };
    std::vector<std::move_only_function<void()>> later;
    // The callback receives the removal as a work item. Storing it instead of running it lets the
    // test look at the state between the answer and the clean-up.
    auto const answer = broker::template_package_broker_export_v2(m_app, "my-template", "X",
        [&](std::move_only_function<void()> work) { later.push_back(std::move(work)); });
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(fs::is_regular_file(m_out / "pkg.zip"));
    EXPECT_FALSE(no_export_folder()) << "the answer waited for the removal";
    // Checked fatally because the next line indexes the list.
    ASSERT_EQ(later.size(), 1u);
    later[0]();
    EXPECT_TRUE(no_export_folder());
}

// The chosen folder "chosen" with an old package beside "link", a link to a decoy folder holding a file of the
// target's name; once the dialog has answered, the two trade places, once or again and again through the build
// and the install. The package goes only into the folder held since the answer, or nowhere.
TEST_F(PackageExport, AChosenFolderSwappedDuringTheBuildRedirectsNothing)
{
    auto const chosen = m_out / "chosen";
    auto const link = m_out / "link";
    auto const decoy = m_out / "decoy";
    test_support::write_file(chosen / "pkg.zip", "old");
    test_support::write_file(decoy / "pkg.zip", "decoy");
    fs::create_directory_symlink(decoy, link);
    m_app.answer = export_test_picked(chosen / "pkg.zip");
    // Counts the entries as well as reading the file, so a stray temporary file in the decoy fails
    // the test just as an overwritten package does.
    auto const expect_decoy_untouched = [&] {
        EXPECT_EQ(std::distance(fs::directory_iterator(decoy), fs::directory_iterator()), 1);
        EXPECT_EQ(test_support::file_text(decoy / "pkg.zip"), "decoy");
    };

    bool swapped = false;
    // Write steps before the dialog leave the folders alone. The first one after it makes the
    // swap, and the flag keeps later steps from swapping back.
    file_system::set_write_step_hook([&](file_system::WriteStep, fs::path const&) {
        if (!m_app.shown.empty() && !swapped)
            swapped = test_support::exchange_entries(chosen, link);
        return true;
    });
    auto const refused = broker::template_package_broker_export_v2(m_app, "my-template", "X");
    // The hook refers to locals of this test, so it is cleared before an ASSERT can leave the
    // function.
    file_system::set_write_step_hook({});
    ASSERT_TRUE(swapped);
    // After the swap the name chosen is a symbolic link. The export reports the loop error, 40 on
    // Linux, in its prepare step with nothing installed, rather than following the link into the
    // decoy.
    EXPECT_EQ(answer_text(refused),
        R"j(error template.package.stage_failed:{"cause":{"kind":"FilesystemLoop","message":)j"
        R"j("Too many levels of symbolic links (os error 40)","osCode":40},"installed":false,)j"
        R"j("operation":"export","step":"prepare"})j");
    expect_decoy_untouched();
    // The real folder now goes by the name link, so its old package is read through that name. The
    // next line trades the names back for the second round.
    EXPECT_EQ(test_support::file_text(link / "pkg.zip"), "old");
    ASSERT_TRUE(test_support::exchange_entries(chosen, link));

    constexpr int EXPORTS = 100;
    int installed = 0;
    {
        test_support::EntrySwapper swapper(chosen, link);
        file_system::set_write_step_hook([&](file_system::WriteStep, fs::path const&) {
            if (!m_app.shown.empty())
                swapper.resume();
            return true;
        });
        for (int i = 0; i < EXPORTS && !HasFailure(); ++i) {
            SCOPED_TRACE(i);
            // The hook starts swapping once shown has an entry, so clearing it makes each round
            // wait for its own dialog.
            m_app.shown.clear();
            // Success and refusal are both acceptable here, depending on where the swaps fall.
            // What must hold each time is the untouched decoy, checked after the swapper has
            // settled.
            if (broker::template_package_broker_export_v2(m_app, "my-template", "X"))
                ++installed;
            swapper.settle();
            expect_decoy_untouched();
        }
        // Cleared inside the block because the hook uses swapper, which is destroyed at its end.
        file_system::set_write_step_hook({});
    }
    // Reading through chosen needs the two names back in their first places; otherwise this would
    // read "decoy". The old text is allowed since every round may have been refused.
    auto const text = test_support::file_text(chosen / "pkg.zip");
    EXPECT_TRUE(text == "old" || text.starts_with("PK")) << installed << " installed";
}

TEST_F(PackageExport, ThePackagePickerAnswersEachOutcome)
{
    // The test does not create /tmp/p.zip: the picker hands back the chosen path without opening
    // the package.
    m_app.answers = { export_test_picked("/tmp/p.zip"), EXPORT_TEST_CANCEL, EXPORT_TEST_NOT_LOCAL, std::nullopt };
    auto const picked = broker::pick_template_zip(m_app);
    ASSERT_TRUE(picked.has_value());
    // The result has two layers: the outer one carries an error, the inner one is empty when the
    // user cancels.
    EXPECT_EQ(picked->value_or(""), fs::path("/tmp/p.zip"));
    auto const cancelled = broker::pick_template_zip(m_app);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(cancelled->has_value());
    // A choice that is not a local path is invalid_zip here, whereas the export command answers
    // path_invalid for the same outcome.
    EXPECT_EQ(broker::pick_template_zip(m_app).error(), "template.package.invalid_zip");
    EXPECT_EQ(broker::pick_template_zip(m_app).error(), "template.package.dialog_unavailable");
    auto const& [kind, request] = m_app.shown[0];
    EXPECT_EQ(kind, "open");
    EXPECT_EQ(request.title, "Select Kelvo Template Package");
    EXPECT_EQ(request.filter_name, "Kelvo Template Package");
    EXPECT_EQ(request.filter_extensions, std::vector<std::string> { "zip" });
}

} // namespace package_export_test
