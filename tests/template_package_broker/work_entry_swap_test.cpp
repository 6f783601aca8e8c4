// The broker's work entries under swaps: the export's "export_<ref>", the publish preparation's "publish_<ref>",
// the save-as staging folder and the dependency merge's staging folder are each traded for a link to a decoy
// folder of the test's own once made, either once from the write-step hook (between the entry's making and its
// first use) or again and again by a RENAME_EXCHANGE loop while the operation runs; and the broker's own folder is
// a link before the start. In every case not one file of the decoy is removed, changed or added, nothing is made
// inside a linked folder's target, and after one swap no link is moved into place beside the templates.
// A FIFO planted where the export writes its scratch makes the export answer an error at once, never hang.
#include "template_package_broker/building/package_export.h"

#include "file_system/file_system.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "support/dialog_app.h"
#include "support/entry_swap.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/tree_state.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/broker_state.h"
#include "template_package_broker/publishing/publish_preparation.h"
#include "template_package_broker/publishing/saved_copies.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <sys/stat.h>

namespace work_entry_swap_test {

namespace fs = std::filesystem;
namespace broker = template_package_broker;

std::set<std::string> links_in(fs::path const& folder)
{
    std::set<std::string> links;
    for (auto const& entry : fs::directory_iterator(folder)) {
        if (entry.is_symlink())
            links.insert(entry.path().filename().string());
    }
    return links;
}

enum class Swap {
    Once, // from the write-step hook, right after the entry is made
    Loop, // a RENAME_EXCHANGE thread from then on, until the operation ends
};

struct Operation {
    char const* name;
    // Whether a write step's path lies directly in the operation's work entry, by the entry's name.
    std::function<bool(std::string const& entry_name)> is_entry;
};

class WorkEntrySwap : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("HOME", m_home.path().c_str(), 1);
        mcp_editable_config::CloudIdentitySnapshot const signed_in { 1, "authenticated", "u1", "c1" };
        ASSERT_TRUE(mcp_editable_config::begin_cloud_identity_transition(signed_in).has_value());
        ASSERT_TRUE(mcp_editable_config::confirm_cloud_identity_transition(signed_in).has_value());
        auto root = broker::current_template_root();
        ASSERT_TRUE(root.has_value()) << root.error();
        m_root = *root;
        test_support::write_file(m_root / "my-template" / "TEMPLATE.md", "# Mine\n");
        test_support::write_file(
            m_root / "my-template" / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
        test_support::write_file(m_root / "saved-copy" / "TEMPLATE.md", "# Saved\n");
        // What a redirected build, copy or removal would meet first: names the operations use.
        for (auto const& name : { "build/package/TEMPLATE.md", "build/keep", "package.zip", "TEMPLATE.md", "keep" })
            test_support::write_file(m_decoy / name, "the user's own");
    }

    void TearDown() override
    {
        file_system::set_write_step_hook({});
        (void)mcp_editable_config::cloud_identity_snapshot_state().with_locked(
            [](mcp_editable_config::CloudIdentityState& state) { state = {}; });
    }

    // Runs the operation by its real entry point; its answer as text.
    std::string run(char const* name)
    {
        std::string const which(name);
        if (which == "export") {
            m_app.answer = shell::FileDialogAnswer { .outcome = shell::FileDialogOutcome::Picked, .path = m_out / "pkg.zip" };
            auto const answer = broker::template_package_broker_export_v2(m_app, "my-template", "X");
            return answer ? "ok" : answer.error();
        }
        if (which == "publish") {
            broker::PublishPorts const ports { .connector_verifier = [](fs::path const&, std::string const&)
                                                   -> std::expected<void, std::string> { return {}; },
                .skill_verifier = [](fs::path const&, std::string const&, std::string const&,
                                      std::vector<std::string> const&) -> std::expected<void, std::string> { return {}; },
                .now_ms = [] { return std::uint64_t { 1'700'000'000'000 }; },
                .broker_folder = *broker::broker_app_home_dir() / "template-package-broker",
                .app_version = "1.0.0" };
            auto const answer = broker::prepare_publish_v2(ports, m_broker, "my-template");
            return answer ? "ok" : answer.error();
        }
        auto const connector = [](fs::path const&, std::string const&) -> std::expected<void, std::string> { return {}; };
        auto const skill = [](fs::path const&, std::string const&, std::string const&, std::vector<std::string> const&)
            -> std::expected<void, std::string> { return {}; };
        if (which == "merge") {
            auto const merged = broker::template_package_broker_merge_saved_copy_dependencies(
                "my-template", "saved-copy", connector, skill, 1'700'000'000'000);
            return merged ? "ok" : merged.error();
        }
        auto const answer = broker::template_package_broker_save_as_v2("my-template", "Copy", connector, skill, 1'700'000'000'000);
        return answer ? "ok" : answer.error();
    }

    test_support::TempDir m_home { "kelvo-swap-home" };
    test_support::TempDir m_out { "kelvo-swap-out" };
    test_support::TempDir m_decoy_dir { "kelvo-swap-decoy" };
    fs::path const m_decoy = m_decoy_dir.path() / "user-folder";
    fs::path m_root;
    test_support::DialogApp m_app;
    broker::TemplatePackageBrokerState m_broker;
};

Operation const OPERATIONS[] = {
    { "export", [](std::string const& name) { return name.starts_with("export_"); } },
    { "publish", [](std::string const& name) { return name.starts_with("publish_"); } },
    { "save-as", [](std::string const& name) { return name.starts_with(".copy.") && name.ends_with(".partial"); } },
    { "merge", [](std::string const& name) { return name.starts_with(".saved-copy.") && name.ends_with(".partial"); } },
};

bool moves_its_staging_by_name(char const* operation)
{
    return std::string(operation) == "save-as" || std::string(operation) == "merge";
}

TEST_F(WorkEntrySwap, AnEntrySwappedForALinkToADecoyLeavesTheDecoyAsItWas)
{
    for (auto const& operation : OPERATIONS) {
        for (auto const swap : { Swap::Once, Swap::Loop }) {
            SCOPED_TRACE(std::string(operation.name) + (swap == Swap::Once ? " swapped once" : " swapped in a loop"));
            auto const before = test_support::tree_state(m_decoy);
            auto const links_before = links_in(m_root);
            std::optional<fs::path> entry;
            // NB: Not the settling swapper of entry_swap.h: the operation renames or removes its entry while the
            // loop runs, after which the two can no longer be put back, so this one simply stops.
            std::optional<std::jthread> swapper;
            auto const link = m_decoy_dir.path() / "link-to-user-folder";
            fs::remove_all(link);
            fs::create_directory_symlink(m_decoy, link);
            // NB: The first step inside the entry comes after its making and before its first use.
            file_system::set_write_step_hook([&](file_system::WriteStep, fs::path const& path) {
                if (entry || !operation.is_entry(path.parent_path().filename().string()))
                    return true;
                entry = path.parent_path();
                if (swap == Swap::Once) {
                    fs::rename(*entry, entry->string() + ".moved");
                    fs::create_directory_symlink(m_decoy, *entry);
                    return true;
                }
                swapper.emplace([from = *entry, link](std::stop_token const& stop) {
                    while (!stop.stop_requested())
                        (void)test_support::exchange_entries(from, link);
                });
                return true;
            });
            auto const answer = run(operation.name);
            file_system::set_write_step_hook({});
            swapper.reset();
            ASSERT_TRUE(entry.has_value()) << "the operation made no entry: " << answer;
            EXPECT_EQ(test_support::tree_state(m_decoy), before) << answer;
            // NB: Only after one swap: a folder moved by its name can still meet a swap in the moment between the
            // check of what stands there and the move, which a loop may hit; the decoy stays unchanged either way.
            if (swap == Swap::Once) {
                EXPECT_EQ(links_in(m_root), links_before) << "a link was moved into place beside the templates";
            }
            // The held entry was worked in whatever its name became; only the save-as and the merge, whose staging
            // folders are moved into place by their names, may refuse then.
            if (swap == Swap::Once && !moves_its_staging_by_name(operation.name)) {
                EXPECT_EQ(answer, "ok");
            }
        }
    }
}

TEST_F(WorkEntrySwap, ALinkedBrokerFolderBeforeTheStartGetsNothingInItsTarget)
{
    auto const broker_folder = *broker::broker_app_home_dir() / "template-package-broker";
    fs::create_directories(broker_folder.parent_path());
    fs::create_directory_symlink(m_decoy, broker_folder);
    auto const before = test_support::tree_state(m_decoy);
    for (auto const& operation : OPERATIONS) {
        SCOPED_TRACE(operation.name);
        if (moves_its_staging_by_name(operation.name))
            continue; // its staging lies beside the templates, not in the broker's folder
        EXPECT_EQ(run(operation.name), "template.package.stage_failed");
        EXPECT_EQ(test_support::tree_state(m_decoy), before);
    }
}

TEST_F(WorkEntrySwap, AFifoWhereTheExportWritesItsScratchIsAnErrorNotAHang)
{
    // The FIFO takes the place of a name the build creates, right before its creation.
    for (auto const* name : { "TEMPLATE.md", "manifest.json", "WORKFLOW.md" }) {
        SCOPED_TRACE(name);
        if (std::string(name) == "WORKFLOW.md") {
            fs::remove(m_root / "my-template" / "TEMPLATE.md");
            test_support::write_file(m_root / "my-template" / "WORKFLOW.md", "# Mine\n");
        }
        bool planted = false;
        file_system::set_write_step_hook([&](file_system::WriteStep step, fs::path const& path) {
            if (!planted && step == file_system::WriteStep::Create && path.filename() == name
                && path.parent_path().filename() == "package") {
                planted = ::mkfifo(path.c_str(), 0600) == 0;
            }
            return true;
        });
        auto const answer = run("export");
        file_system::set_write_step_hook({});
        EXPECT_TRUE(planted);
        EXPECT_NE(answer, "ok");
    }
}

} // namespace work_entry_swap_test
