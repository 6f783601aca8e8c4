// Saved copies on a real template root with stub verifiers: save-as naming, the copy's content and descriptor,
// its refusals; the dependency merge's copy, its refusals (including a copy that an authoring transaction or a
// maintenance owns) and a target that stays byte for byte when nothing is merged. A save-as killed before each of
// its file steps leaves, once the next start's sweep ran, the whole copy or none and no staging tree.
#include "template_package_broker/publishing/saved_copies.h"

#include "file_system/file_system.h"
#include "support/package_corpus.h"
#include "support/write_step_crash.h"
#include "template_package_broker/foundation/work_folders.h"

#include "install_fixture.h"
#include "maintenance_fixture.h"

namespace saved_copies_test {

using namespace maintenance_fixture;
using maintenance_fixture::outcome;
using install_fixture::read_tree;
using install_fixture::Tree;
using install_fixture::write_tree;

// A fixed time makes the results predictable: a taken name such as "template" becomes
// "template-1700000000123", and the same number is expected as created_at in the descriptor.
constexpr std::uint64_t SAVED_AT = 1'700'000'000'123;
// The id dep_skill_s matches the folder dependencies/dep_skill_s that the merge tests write. The
// text is compared byte for byte after a merge, so reformatting it here changes both sides
// together.
constexpr char const* SKILL_MANIFEST
    = R"({"schema_version":1,"dependencies":[{"id":"dep_skill_s","kind":"skill","display_name":"S"}]})";

// These verifiers accept whatever they are given, so an error in these tests comes from the checks
// around them and not from the content of a connector or a skill.
broker::ConnectorVerifier const SAVED_CONNECTOR_OK = [](fs::path const&, std::string const&) -> std::expected<void, std::string> {
    return {};
};
broker::SkillVerifier const SAVED_SKILL_OK = [](fs::path const&, std::string const&, std::string const&,
                                                 std::vector<std::string> const&) -> std::expected<void, std::string> {
    return {};
};

// The base fixture supplies m_root, the template root that the broker functions work on. The
// helpers add the accepting verifiers and the fixed time, so a test only chooses folder names.
class SavedCopies : public MaintenanceRoot {
protected:
    std::expected<broker::LocalTemplateInstance, std::string> save(std::string const& source, std::string const& hint)
    {
        return broker::template_package_broker_save_as_v2(source, hint, SAVED_CONNECTOR_OK, SAVED_SKILL_OK, SAVED_AT);
    }
    std::expected<bool, std::string> merge(std::string const& source, std::string const& target)
    {
        return broker::template_package_broker_merge_saved_copy_dependencies(
            source, target, SAVED_CONNECTOR_OK, SAVED_SKILL_OK, SAVED_AT);
    }
    // Collects the entries directly under the root whose name starts with a dot, which is where
    // work folders and maintenance markers would show up. An empty list means nothing was left
    // behind. Directory order is unspecified, so a test that expects several names would have to
    // sort them first.
    [[nodiscard]] std::vector<std::string> dotted() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(m_root))
            if (entry.path().filename().native().starts_with("."))
                names.push_back(entry.path().filename());
        return names;
    }
};

TEST_F(SavedCopies, SaveAsMakesAnIndependentCopyUnderAFreeName)
{
    // The source has a manifest.json and an instance id of its own. The copy must drop the first
    // and get a fresh value for the second, while attachments travel unchanged.
    write_tree(m_root / "src", { { "TEMPLATE.md", "# Src\n" }, { "manifest.json", "{}" },
                                   { "template-dependencies.json", test_support::EMPTY_DEPENDENCIES },
                                   { "template-instance.json", R"({"template_instance_id":"inst_src"})" },
                                   { "attachments/a.txt", "a" } });
    // A hint made only of punctuation yields no usable name, so the copy falls back to "template".
    auto const first = save("src", "!!!");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->template_id, "template");
    EXPECT_EQ(first->compact_json(),
        R"({"templateId":"template","templateInstanceId":")" + first->template_instance_id + R"("})");
    EXPECT_TRUE(broker::is_opaque_ref("tinst", first->template_instance_id));
    auto const tree = read_tree(m_root / "template");
    EXPECT_FALSE(tree.contains("manifest.json"));
    EXPECT_EQ(tree.at("attachments/a.txt"), "a");
    // The descriptor is compared as whole text: key order, two-space indentation and the absence
    // of a final newline are all part of the expectation.
    EXPECT_EQ(tree.at("template-instance.json"),
        "{\n  \"schema_version\": 1,\n  \"template_instance_id\": \"" + first->template_instance_id
            + "\",\n  \"created_at\": " + std::to_string(SAVED_AT) + "\n}");

    // "template" now exists, so the time is appended. The next call, with an empty hint, falls
    // back to the same base, finds both "template" and "template-1700000000123" taken, and gets
    // the suffix "-2".
    EXPECT_EQ(save("src", "!!!").value().template_id, "template-" + std::to_string(SAVED_AT));
    EXPECT_EQ(save("src", "").value().template_id, "template-" + std::to_string(SAVED_AT) + "-2");
    EXPECT_EQ(dotted(), std::vector<std::string> {});
    // Leaving manifest.json out of the copy must not remove it from the source.
    EXPECT_EQ(read_tree(m_root / "src").at("manifest.json"), "{}");
}

TEST_F(SavedCopies, SaveAsRefusalsLeaveNothingBehind)
{
    // This folder has a dependency manifest but neither TEMPLATE.md nor WORKFLOW.md; the next one
    // has the opposite gap. Both end in the same manifest_invalid code.
    write_tree(m_root / "bare", { { "template-dependencies.json", test_support::EMPTY_DEPENDENCIES },
                                    { "attachments/a.txt", "a" } });
    write_tree(m_root / "nomanifest", { { "TEMPLATE.md", "# N\n" } });
    write_tree(m_root / "authoring", { { "TEMPLATE.md", "# A\n" },
                                         { "template-dependencies.json", test_support::EMPTY_DEPENDENCIES },
                                         { ".template-authoring-transaction.json", "{}" } });
    write_tree(m_root / "workflow", { { "WORKFLOW.md", "# W\n" },
                                        { "template-dependencies.json", test_support::EMPTY_DEPENDENCIES } });
    struct Case {
        char const* source;
        char const* expected;
    };
    // The rows share one root and ask for the same name, "copy". The successful row comes last: if
    // an earlier refusal had left a "copy" folder, the workflow would be saved under another name
    // and the final check on "copy" would fail.
    Case const cases[] = {
        { "../x", "template.package.path_invalid" },
        { "bare", "template.package.manifest_invalid" },
        { "nomanifest", "template.package.manifest_invalid" },
        { "authoring", "template.package.authoring_recovery_required" },
        { "workflow", "ok" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(outcome(save(c.source, "copy")), c.expected);
        EXPECT_EQ(dotted(), std::vector<std::string> {});
    }
    // A folder whose main document is WORKFLOW.md can be saved too, and the document keeps its
    // file name in the copy.
    EXPECT_EQ(read_tree(m_root / "copy").count("WORKFLOW.md"), 1U);
}

TEST_F(SavedCopies, TheMergeCarriesTheSourceDependenciesIntoTheCopy)
{
    write_tree(m_root / "src", { { "TEMPLATE.md", "# Src\n" }, { "template-dependencies.json", SKILL_MANIFEST },
                                   { "dependencies/dep_skill_s/SKILL.md", "# S\n" } });
    // The target starts with an empty manifest, a dependency folder the source does not have and a
    // known instance id, so each thing the merge replaces can be told from what it keeps.
    write_tree(m_root / "copy", { { "TEMPLATE.md", "# Copy\n" }, { "attachments/a.txt", "a" },
                                    { "template-dependencies.json", test_support::EMPTY_DEPENDENCIES },
                                    { "dependencies/old/SKILL.md", "old" },
                                    { "template-instance.json", R"({"template_instance_id":"inst_copy"})" } });
    auto const merged = merge("src", "copy");
    ASSERT_TRUE(merged) << merged.error();
    // Success carries a flag: true when dependencies were merged, false when the source had none
    // to give, as the refusal table below shows for a source without a manifest.
    EXPECT_TRUE(*merged);
    auto const tree = read_tree(m_root / "copy");
    EXPECT_EQ(tree.at("TEMPLATE.md"), "# Copy\n");
    EXPECT_EQ(tree.at("attachments/a.txt"), "a");
    EXPECT_EQ(tree.at("template-dependencies.json"), SKILL_MANIFEST);
    EXPECT_EQ(tree.at("dependencies/dep_skill_s/SKILL.md"), "# S\n");
    // The dependencies folder is replaced as a whole, not combined file by file, so a skill that
    // only the old copy had disappears.
    EXPECT_FALSE(tree.contains("dependencies/old/SKILL.md"));
    auto const descriptor = Json::parse(tree.at("template-instance.json"));
    // A merge gives the copy a new identity, as a save does; the old id must not survive the
    // changed content.
    EXPECT_NE(descriptor["template_instance_id"], "inst_copy");
    EXPECT_TRUE(broker::is_opaque_ref("tinst", descriptor["template_instance_id"].get<std::string>()));
    EXPECT_EQ(descriptor["created_at"], SAVED_AT);
    EXPECT_EQ(dotted(), std::vector<std::string> {});
}

TEST_F(SavedCopies, MergeRefusalsKeepTheTargetAsItWas)
{
    write_tree(m_root / "src", { { "TEMPLATE.md", "# Src\n" }, { "template-dependencies.json", SKILL_MANIFEST },
                                   { "dependencies/dep_skill_s/SKILL.md", "# S\n" } });
    write_tree(m_root / "plain", { { "TEMPLATE.md", "# Plain\n" } });
    Tree const copy_tree { { "TEMPLATE.md", "# Copy\n" },
        { "template-dependencies.json", test_support::EMPTY_DEPENDENCIES } };
    write_tree(m_root / "copy", copy_tree);
    test_support::write_file(m_root / "file", "x");

    struct Case {
        char const* name;
        std::function<void()> arrange;
        char const* source;
        char const* target;
        std::string expected;
    };
    // The rows run in order on the same root, and what one arranges stays for the next. The last
    // row therefore removes the authoring file before it writes the marker, which leaves the
    // marker as the only cause for its refusal.
    std::vector<Case> const cases {
        { "equal ids", [] {}, "copy", "copy", "template.package.path_invalid" },
        { "source without manifest", [] {}, "plain", "copy", "false" },
        { "target is a file", [] {}, "src", "file", "template.package.ref_invalid" },
        { "authoring transaction",
            [this] { test_support::write_file(m_root / "copy" / ".template-authoring-transaction.json", "{}"); }, "src",
            "copy", "template.package.authoring_recovery_required" },
        { "maintenance marker",
            [this] {
                fs::remove(m_root / "copy" / ".template-authoring-transaction.json");
                test_support::write_file(marker("copy"), "{}");
            },
            "src", "copy", "template.package.maintenance_recovery_required" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto const merged = merge(c.source, c.target);
        // Folds the result into one string: "false" stands for a call that succeeded without
        // merging, and other expected texts are error codes.
        EXPECT_EQ(merged ? (*merged ? "true" : "false") : merged.error(), c.expected);
        auto tree = read_tree(m_root / "copy");
        // The authoring file was put there by the test itself, so it is taken out before the tree
        // is compared with the one written at the start.
        tree.erase(".template-authoring-transaction.json");
        EXPECT_EQ(tree, copy_tree);
    }
    // The marker written by the last row must still be there, since a refused merge may not clear
    // it, and no staging folder may stand beside it.
    std::vector<std::string> expected_dotted { ".copy.maintenance.json" };
    EXPECT_EQ(dotted(), expected_dotted);
}

TEST_F(SavedCopies, AFailedSwapPutsTheOldCopyBack)
{
    write_tree(m_root / "src", { { "TEMPLATE.md", "# Src\n" }, { "template-dependencies.json", SKILL_MANIFEST },
                                   { "dependencies/dep_skill_s/SKILL.md", "# S\n" } });
    Tree const copy_tree { { "TEMPLATE.md", "# Copy\n" } };
    write_tree(m_root / "copy", copy_tree);
    // The first rename onto the copy's name (the staged copy's) fails; the move back and every other step are real.
    auto refused = std::make_shared<bool>(false);
    // The flag is held by a shared pointer, so copies of the hook see the same state. Returning
    // false refuses a step. Once the flag is set, later renames onto "copy" pass, which is what
    // lets the old folder return to its name.
    file_system::set_write_step_hook([refused](file_system::WriteStep step, fs::path const& path) {
        if (step != file_system::WriteStep::Rename || path.filename() != "copy" || *refused)
            return true;
        *refused = true;
        return false;
    });
    auto const merged = merge("src", "copy");
    // The hook is global, so it is cleared before the assertions: a failing ASSERT leaves the test
    // at once and would otherwise keep the hook active for later tests.
    file_system::set_write_step_hook({});
    ASSERT_FALSE(merged);
    EXPECT_TRUE(merged.error().starts_with("template.package.stage_failed: ")) << merged.error();
    EXPECT_EQ(read_tree(m_root / "copy"), copy_tree);
    EXPECT_EQ(dotted(), std::vector<std::string> {});
}

TEST_F(SavedCopies, ASaveAsKilledBeforeAnyStepLeavesNoStagingOnceSwept)
{
    // Resets the root to the source alone, so that each run starts from the same state and takes
    // the same sequence of steps.
    auto const arrange = [&] {
        for (auto const& entry : fs::directory_iterator(m_root))
            if (entry.path().filename() != "src")
                fs::remove_all(entry.path());
        write_tree(m_root / "src", { { "TEMPLATE.md", "# Src\n" }, { "template-dependencies.json", test_support::EMPTY_DEPENDENCIES },
                                       { "template-instance.json", R"({"template_instance_id":"inst_src"})" } });
    };
    arrange();
    // One complete save records the steps, and their number decides how many interrupted runs
    // follow. Steps added to the save later are covered without changing the test.
    auto const steps = test_support::record_write_steps([&] { ASSERT_TRUE(save("src", "Copy")); });
    for (int stop = 1; stop <= static_cast<int>(steps.size()); ++stop) {
        SCOPED_TRACE("killed before step " + std::to_string(stop));
        arrange();
        // Stopped confirms that the run really reached the chosen step; a save that finished
        // earlier would prove nothing about an interruption.
        ASSERT_EQ(test_support::run_until_write_step(stop, [&] { return save("src", "Copy").has_value(); }),
            test_support::CrashChildEnd::Stopped);
        broker::sweep_work_folders(nullptr);
        EXPECT_EQ(dotted(), std::vector<std::string> {});
        // Either result is allowed, depending on whether the copy already had its final name. If
        // it is there, it must contain its descriptor, because a copy without one would be
        // incomplete.
        if (fs::exists(m_root / "copy")) {
            EXPECT_TRUE(fs::exists(m_root / "copy" / "template-instance.json"));
        }
    }
}

} // namespace saved_copies_test

