// The end of an import in one real process, through kelvo-package-probe: commit with a failing hook and again,
// receipt, acknowledgement, baselines and artifacts of the installed template, a probe stopped just before a
// write step and the next process rolling the import forward, cancellation, and a legacy package.
#include "support/json_lines.h"
#include "support/package_corpus.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using OrderedJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Takes a template import from its beginning to the installed folder and checks what the probe
// answers at each stage. begin() starts an operation in one process and returns the three values
// that identify it; commit_args() adds the tree, title and time, and later processes carry the
// operation on from what is stored under the root. That hand-over between processes is what the
// stop-and-resume test depends on. The legacy test uses neither, and works on a folder of its own.
OrderedJson probe_request(std::string const& op, OrderedJson args = OrderedJson::object())
{
    return OrderedJson { { "op", op }, { "args", std::move(args) } };
}

class ProbeCommitTest : public ::testing::Test {
protected:
    // Prepares the tree that a commit installs and the package that begin() picks. The tree has
    // three files that belong to a template and notes.txt, which must not end up in the baseline.
    void SetUp() override
    {
        fs::create_directories(m_root);
        fs::create_directories(m_tree / "attachments");
        std::ofstream(m_tree / "TEMPLATE.md", std::ios::binary) << test_support::demo_template_md();
        std::ofstream(m_tree / "template-dependencies.json", std::ios::binary) << test_support::EMPTY_DEPENDENCIES;
        std::ofstream(m_tree / "attachments" / "a.txt", std::ios::binary) << "alpha";
        std::ofstream(m_tree / "notes.txt", std::ios::binary) << "not portable";
        test_support::write_bytes(
            m_dir / "pick.zip", test_support::build_zip(test_support::package_entries(test_support::demo_files())));
    }

    // A begun import's {root, operationId, identityKey}.
    OrderedJson begin()
    {
        auto const begun = test_support::run_json_lines("tools/kelvo-package-probe",
            { probe_request("begin_import", { { "root", m_root.string() }, { "identityKey", "u" },
                { "path", (m_dir / "pick.zip").string() }, { "nowMs", 1700000000000 } }) });
        // The function returns a value, so this can only be a non-fatal check; its message shows
        // the probe's error when the import could not be started.
        EXPECT_TRUE(begun[0].contains("ok")) << begun[0].dump();
        return { { "root", m_root.string() }, { "operationId", begun[0]["ok"]["operationId"] }, { "identityKey", "u" } };
    }

    // Works on a copy, so one operation's identity can be used for several commits. The time lies
    // 500 ms after the one begin() passes.
    OrderedJson commit_args(OrderedJson const& who) const
    {
        auto args = who;
        args["tree"] = m_tree.string();
        args["title"] = "Demo";
        args["timeMs"] = 1700000000500;
        return args;
    }

    // Has to stay the first member: m_root and m_tree are built from it, and members are
    // initialised in the order of their declaration.
    test_support::TempDir m_dir { "kelvo-probe-commit" };
    fs::path m_root = m_dir / "root";
    fs::path m_tree = m_dir / "tree";
};

TEST_F(ProbeCommitTest, CommitsAndAnswersForTheInstalledTemplate)
{
    // One process gets a commit that fails in its hook and then the same commit without the hook.
    // The second must succeed, so a failed attempt may not leave the operation unusable.
    auto const who = begin();
    auto failing = commit_args(who);
    failing["hookStage"] = "before_rename";
    failing["hookError"] = "boom";
    auto const answers = test_support::run_json_lines("tools/kelvo-package-probe",
        { probe_request("write_steps"), probe_request("commit_import", failing), probe_request("commit_import", commit_args(who)),
            probe_request("write_steps"), probe_request("completed_receipt", who), probe_request("acknowledge_import", who) });
    EXPECT_EQ(answers[1], (OrderedJson { { "error", "boom" } }));
    auto const& receipt = answers[2]["ok"];
    ASSERT_TRUE(receipt.is_object()) << answers[2].dump();
    // The attempt that failed did not use up a number of its own, or the receipt would say 2 here.
    EXPECT_EQ(receipt["importOrdinal"], 1);
    EXPECT_GT(answers[3]["ok"]["count"].get<int>(), 10);
    EXPECT_EQ(answers[4]["ok"], receipt);
    EXPECT_EQ(answers[5]["ok"]["acknowledged"], true);

    // The installed folder is named after the template id in the receipt. The digest and instance
    // id from the same receipt then serve as the proof that the baseline checks compare with the
    // folder.
    auto const installed = (m_root / receipt["templateId"].get<std::string>()).string();
    OrderedJson const proof = { { "dir", installed }, { "instanceId", receipt["templateInstanceId"] },
        { "digest", receipt["baselineDigest"] } };
    auto const looked = test_support::run_json_lines("tools/kelvo-package-probe",
        { probe_request("capture_baseline", { { "tree", installed }, { "instanceId", receipt["templateInstanceId"] } }),
            probe_request("verify_baseline", proof), probe_request("compare_baseline", proof),
            probe_request("verified_import_artifact_paths",
                { { "dir", installed }, { "templateId", receipt["templateId"] }, { "instanceId", receipt["templateInstanceId"] } }) });
    EXPECT_EQ(looked[0]["ok"]["digest"], receipt["baselineDigest"]);
    // Of the four files in the source tree, notes.txt is left out.
    EXPECT_EQ(looked[1]["ok"]["files"].size(), 3u);
    EXPECT_EQ(looked[2]["ok"]["changedFiles"], OrderedJson::array());
    EXPECT_EQ(looked[3]["ok"],
        OrderedJson::array({ "template-import-source.json", "template-import-receipt.json", ".template-import-baseline.json" }));
}

TEST_F(ProbeCommitTest, AProbeStoppedBeforeAWriteStepLeavesAnImportTheNextOneFinishes)
{
    auto const who = begin();
    // The first request arms the stop and is answered; the commit then ends the process before
    // write step 12. One answer line for two requests and exit code 86 show that the stop happened
    // inside the commit.
    std::string input = probe_request("crash_at_write_step", { { "step", 12 } }).dump() + "\n"
        + probe_request("commit_import", commit_args(who)).dump() + "\n";
    auto const stopped = test_support::run_program({ test_support::build_path("tools/kelvo-package-probe") }, { .input = input });
    EXPECT_EQ(stopped.exit_code, 86) << stopped.err;
    EXPECT_EQ(test_support::lines_of(stopped.out), (std::vector<std::string> { R"({"ok":null})" }));

    // The new process repeats the commit with the same arguments and completes what the stopped
    // one left half done, without a separate repair request.
    auto const finished = test_support::run_json_lines("tools/kelvo-package-probe",
        { probe_request("commit_import", commit_args(who)), probe_request("cancel_import", who) });
    ASSERT_TRUE(finished[0].contains("ok")) << finished[0].dump();
    EXPECT_EQ(finished[1]["ok"]["state"], "committed"); // an installed import is not cancelled

    auto const other = begin();
    // The failure recorded after the cancellation is accepted but does not replace the state: the
    // commit that follows is still refused as cancelled.
    auto const cancelled = test_support::run_json_lines("tools/kelvo-package-probe",
        { probe_request("cancel_import", other), probe_request("record_failure", [&] {
              auto args = other;
              args["error"] = "boom";
              return args;
          }()),
            probe_request("commit_import", commit_args(other)) });
    EXPECT_EQ(cancelled[0]["ok"]["state"], "cancelled");
    EXPECT_EQ(cancelled[1], (OrderedJson { { "ok", nullptr } }));
    EXPECT_EQ(cancelled[2], (OrderedJson { { "error", "template.package.cancelled" } }));
}

TEST_F(ProbeCommitTest, StagesALegacyPackageAndAssignsItsOwner)
{
    // The old layout has a Pack folder and a workflow.md. Staging answers with the title and
    // writes the document as TEMPLATE.md.
    test_support::write_bytes(m_dir / "legacy.zip",
        test_support::build_zip({ { "Pack/workflow.md", "---\ntitle: Old\npublisher: X\nprompt: p\n---\n" },
            { "Pack/attachments/a.txt", "alpha" } }));
    auto const staged = (m_dir / "staged").string();
    auto const answers = test_support::run_json_lines("tools/kelvo-package-probe",
        { probe_request("stage_legacy_archive", { { "archive", (m_dir / "legacy.zip").string() }, { "dir", staged } }),
            probe_request("assign_import_owner", { { "dir", staged }, { "owner", "u1" } }) });
    EXPECT_EQ(answers[0], (OrderedJson { { "ok", "Old" } }));
    EXPECT_EQ(answers[1], (OrderedJson { { "ok", nullptr } }));
    std::ifstream in(fs::path(staged) / "TEMPLATE.md", std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The publisher line is gone, the other lines keep their order, and the owner is added as a
    // quoted value at the end of the front matter.
    EXPECT_EQ(text, "---\ntitle: Old\nprompt: p\nauthor_user_id: \"u1\"\n---\n");
}

} // namespace
