/*
 * Exercises the checks that guard replacing an installed template folder. A digest over the whole
 * tree identifies its content; a baseline captures that digest together with the time and name of
 * the instruction file before an install, and a later step compares it with what the caller
 * expected. After a crash, a recovery proof holding the previous and the staged digest is weighed
 * against the live folder, the partial and backup folders and the journal, to decide whether the
 * install took effect. Doubtful states must end in an error code and not in a guess.
 */
#include "template_package_broker/installed/installed_tree.h"

#include "install_fixture.h"
#include "support/strict_json.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/installed/install_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace broker = template_package_broker;
using install_fixture::install_outcome;
using install_fixture::InstallRootTest;
using install_fixture::NEW_TREE;
using install_fixture::OLD_TREE;
using install_fixture::Tree;
using install_fixture::write_tree;

// A failure becomes the text "error", so two failed digests would compare equal. A test that
// relies on equality should first make sure that one side is a real digest, as the first test does
// with its base.
std::string tree_digest_of(std::filesystem::path const& dir) { return broker::installed_tree_digest(dir).value_or("error"); }

class InstalledTreeTest : public InstallRootTest {
protected:
    // The digest a tree would have, from a scratch copy.
    std::string digest_of_tree(Tree const& tree)
    {
        auto const scratch = m_dir.path() / "digest-scratch";
        // Files left from an earlier call would otherwise be counted into the digest of the next
        // tree.
        std::filesystem::remove_all(scratch);
        write_tree(scratch, tree);
        return tree_digest_of(scratch);
    }
};

TEST_F(InstalledTreeTest, DigestCoversEveryFileAndIgnoresTimes)
{
    // The root holds no files yet, so this pins the exact text that is hashed: key order, versions
    // and the absence of spaces. Changing any of them changes the digest of every tree, and
    // digests stored earlier would no longer match.
    EXPECT_EQ(broker::installed_tree_digest(m_root),
        broker::sha256_digest(R"({"format_version":2,"dependency_layout_version":1,"files":[]})"));

    // The bookkeeping files sit beside the content on purpose: the rows below change each of
    // instance, metadata, receipt and manifest to show that none is left out of the digest.
    Tree const base = { { "TEMPLATE.md", "t" }, { "template-instance.json", "{}" },
        { "template-local-metadata.json", "{}" }, { "template-import-receipt.json", "r" }, { "manifest.json", "m" },
        { "attachments/a.txt", "a" } };
    auto const base_digest = digest_of_tree(base);
    ASSERT_TRUE(broker::is_sha256_digest(base_digest));
    struct Row {
        char const* name;
        void (*change)(Tree& tree);
    };
    Row const rows[] = {
        { "file added", [](Tree& tree) { tree["notes"] = ""; } },
        { "file removed", [](Tree& tree) { tree.erase("attachments/a.txt"); } },
        { "file renamed", [](Tree& tree) { tree["attachments/b.txt"] = tree.extract("attachments/a.txt").mapped(); } },
        { "instance changed", [](Tree& tree) { tree["template-instance.json"] = "{ }"; } },
        { "metadata changed", [](Tree& tree) { tree["template-local-metadata.json"] = "[]"; } },
        { "receipt changed", [](Tree& tree) { tree["template-import-receipt.json"] = "R"; } },
        { "manifest changed", [](Tree& tree) { tree["manifest.json"] = "M"; } },
        { "manifest removed", [](Tree& tree) { tree.erase("manifest.json"); } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto changed = base;
        row.change(changed);
        EXPECT_NE(digest_of_tree(changed), base_digest);
    }
    // The same tree in another folder with another file time must give the base digest, so neither
    // the location nor the time may enter it.
    write_tree(m_target, base);
    std::filesystem::last_write_time(m_target / "TEMPLATE.md", std::filesystem::file_time_type::clock::now() - std::chrono::hours(5));
    EXPECT_EQ(tree_digest_of(m_target), base_digest);
}

TEST_F(InstalledTreeTest, DigestRefusesLinksOpenAuthoringAndTooManyFiles)
{
    write_tree(m_target, { { "attachments/a", "a" } });
    // The link points to a file inside the same tree and is refused all the same; what counts is
    // that it is a link, not where it leads.
    std::filesystem::create_symlink("a", m_target / "attachments/link");
    EXPECT_EQ(install_outcome(broker::installed_tree_digest(m_target)), "template.package.symlink_forbidden");
    std::filesystem::remove(m_target / "attachments/link");
    test_support::write_file(m_target / ".template-authoring-transaction.json", "{}");
    EXPECT_EQ(install_outcome(broker::installed_tree_digest(m_target)), "template.package.authoring_recovery_required");
    std::filesystem::remove(m_target / ".template-authoring-transaction.json");

    auto const many = m_root / "many";
    std::filesystem::create_directories(many / "f");
    // These 10,002 files plus the receipt and the baseline file make 10,004, which still pass; one
    // more makes 10,005 and is refused. The added files are empty, so it is their number that
    // triggers the size code. Each temporary stream closes at once, so no open handles pile up.
    for (int file = 0; file < 10'002; ++file)
        std::ofstream(many / "f" / std::to_string(file));
    test_support::write_file(many / "template-import-receipt.json", "r");
    test_support::write_file(many / ".template-import-baseline.json", "b");
    EXPECT_EQ(install_outcome(broker::installed_tree_digest(many)), "ok");
    std::ofstream(many / "f" / "one-more");
    EXPECT_EQ(install_outcome(broker::installed_tree_digest(many)), "template.package.total_size_exceeded");
}

TEST_F(InstalledTreeTest, BaselineChecksWhatTheInterfaceShowed)
{
    write_tree(m_target, OLD_TREE);
    test_support::write_file(m_target / "README.md", "r");
    test_support::write_file(m_target / "sub/TEMPLATE.md", "s");
    test_support::write_file(m_root / "outside.txt", "o");
    auto const shown = m_target / "TEMPLATE.md";
    auto const modified = broker::file_modified_ms(shown).value_or(0);
    // Cuts off the seven characters of "sha256:", because the expected files of a baseline carry
    // the bare hex digits.
    auto const a_digest = broker::sha256_digest("a").substr(7);
    auto const capture = [&](std::optional<std::filesystem::path> file, std::optional<std::string> content,
                             std::vector<broker::ExpectedInstallFile> files, std::optional<std::uint64_t> at) {
        return broker::capture_install_baseline(m_target, file, content, files, at);
    };

    // The positive case comes first: content, file digest and time all match, which shows that
    // each refusal below stems from the one argument that was altered.
    auto const baseline = capture(shown, "old", { { m_target / "attachments/a.txt", a_digest } }, modified);
    ASSERT_TRUE(baseline) << baseline.error();
    EXPECT_EQ(*baseline, (broker::InstallBaseline { modified, tree_digest_of(m_target), "TEMPLATE.md" }));

    struct Row {
        char const* name;
        std::expected<broker::InstallBaseline, std::string> result;
        char const* expected;
    };
    // The captures run while this array is being built, all on the same unchanged tree, and the
    // loop merely compares. Two codes are kept apart: path_invalid for a request that is malformed
    // in itself, such as a wrong file name, a file outside the target or a digest with its prefix,
    // and install_conflict for a proper request that doesn't fit the disk. README.md exists and is
    // path_invalid, while WORKFLOW.md is an accepted name that is missing, hence a conflict.
    Row const rows[] = {
        { "first install where a folder is", capture(std::nullopt, std::nullopt, {}, std::nullopt),
            "template.package.install_conflict" },
        { "README.md", capture(m_target / "README.md", std::nullopt, {}, std::nullopt), "template.package.path_invalid" },
        { "TEMPLATE.md in a subfolder", capture(m_target / "sub/TEMPLATE.md", std::nullopt, {}, std::nullopt),
            "template.package.path_invalid" },
        { "missing file", capture(m_target / "WORKFLOW.md", std::nullopt, {}, std::nullopt),
            "template.package.install_conflict" },
        { "other content", capture(shown, "new", {}, std::nullopt), "template.package.install_conflict" },
        { "time off by one", capture(shown, std::nullopt, {}, modified + 1), "template.package.install_conflict" },
        { "prefixed digest", capture(shown, std::nullopt, { { m_target / "attachments/a.txt", "sha256:" + a_digest } },
                                 std::nullopt),
            "template.package.path_invalid" },
        { "file outside", capture(shown, std::nullopt, { { m_root / "outside.txt", a_digest } }, std::nullopt),
            "template.package.path_invalid" },
        { "digest differs", capture(shown, std::nullopt, { { m_target / "TEMPLATE.md", a_digest } }, std::nullopt),
            "template.package.install_conflict" },
        { "expected file missing", capture(shown, std::nullopt, { { m_target / "none", a_digest } }, std::nullopt),
            "template.package.install_conflict" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(install_outcome(row.result), row.expected);
    }
    // This has to come after the rows, since one of them needs WORKFLOW.md to be missing. The same
    // call now gives path_invalid and no longer install_conflict, although the link leads to a
    // valid file.
    std::filesystem::create_symlink("TEMPLATE.md", m_target / "WORKFLOW.md");
    EXPECT_EQ(install_outcome(capture(m_target / "WORKFLOW.md", std::nullopt, {}, std::nullopt)),
        "template.package.path_invalid");

    // The folder doesn't exist, which is the regular first install and gives an empty baseline.
    // Claiming to have seen content there is a conflict.
    auto const fresh = m_root / "fresh";
    EXPECT_EQ(broker::capture_install_baseline(fresh, std::nullopt, std::nullopt, {}, std::nullopt), broker::InstallBaseline {});
    EXPECT_EQ(install_outcome(broker::capture_install_baseline(fresh, std::nullopt, "x", {}, std::nullopt)),
        "template.package.install_conflict");
}

// Without an expectation any baseline passes, even an empty one. With one, the text must match
// exactly.
TEST(CheckExpectedInstallTree, NeedsTheSameLowerCaseDigest)
{
    std::string const digest = "sha256:" + std::string(64, 'a');
    broker::InstallBaseline const existing { 1, digest, "TEMPLATE.md" };
    EXPECT_EQ(install_outcome(broker::check_expected_install_tree(existing, std::nullopt)), "ok");
    EXPECT_EQ(install_outcome(broker::check_expected_install_tree(broker::InstallBaseline {}, std::nullopt)), "ok");
    EXPECT_EQ(install_outcome(broker::check_expected_install_tree(existing, digest)), "ok");
    // Upper case, a different value and a missing prefix are each refused. Unlike the expected
    // files of a baseline, the tree digest is compared with its "sha256:" prefix.
    for (auto const& other : { "sha256:" + std::string(64, 'A'), "sha256:" + std::string(64, 'b'), std::string(64, 'a') }) {
        SCOPED_TRACE(other);
        EXPECT_EQ(install_outcome(broker::check_expected_install_tree(existing, other)), "template.package.install_conflict");
    }
    // Expecting a certain tree where none was found is a conflict, not a first install.
    EXPECT_EQ(install_outcome(broker::check_expected_install_tree(broker::InstallBaseline {}, digest)),
        "template.package.install_conflict");
}

TEST(InstallRecoveryProofRecord, WritesTwoKeysAndReadsThemStrictly)
{
    broker::InstallRecoveryProof const proof { std::nullopt, "sha256:s" };
    EXPECT_EQ(broker::install_recovery_proof_json(proof).dump(), R"({"previousTreeDigest":null,"stagedTreeDigest":"sha256:s"})");
    struct Row {
        char const* json;
        char const* expected;
    };
    // The previous digest may be null or absent, both meaning that there was no tree before, but
    // the staged digest must be a string. An unknown key is refused. Reading does not check the
    // form of the digests, so "s" is accepted here.
    Row const rows[] = {
        { R"({"previousTreeDigest":null,"stagedTreeDigest":"s"})", "ok" },
        { R"({"stagedTreeDigest":"s"})", "ok" },
        { R"({"previousTreeDigest":"p","stagedTreeDigest":"s"})", "ok" },
        { R"({"previousTreeDigest":"p"})", "template.package.maintenance_recovery_required" },
        { R"({"stagedTreeDigest":null})", "template.package.maintenance_recovery_required" },
        { R"({"stagedTreeDigest":"s","other":1})", "template.package.maintenance_recovery_required" },
        { R"({"previousTreeDigest":1,"stagedTreeDigest":"s"})", "template.package.maintenance_recovery_required" },
        { R"(null)", "template.package.maintenance_recovery_required" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(install_outcome(broker::read_install_recovery_proof(*strict_json::parse(row.json, 4))), row.expected);
    }
    EXPECT_EQ(broker::read_install_recovery_proof(*strict_json::parse(R"({"previousTreeDigest":"p","stagedTreeDigest":"s"})", 4)),
        (broker::InstallRecoveryProof { "p", "s" }));
}

// The answer is "settled" when the live tree is the staged one, and "active" when the install did
// not take effect and the earlier state still stands.
TEST_F(InstalledTreeTest, ProvenRecoveryTellsSettledFromActive)
{
    auto const old_digest = digest_of_tree(OLD_TREE);
    auto const new_digest = digest_of_tree(NEW_TREE);
    std::string const nonce = install_fixture::NONCE;
    // The journal names the partial and backup folders by template name and nonce, so these names
    // must agree with the folders that the fixture's helpers point to.
    auto const journal_line = [&](bool replacing) {
        return broker::install_journal_json(
            { 1, "alpha", ".alpha." + nonce + ".partial", ".alpha." + nonce + ".backup", replacing });
    };
    broker::InstallRecoveryProof const replacing_proof { old_digest, new_digest };

    // The new tree was in place when the process died.
    write_tree(m_target, NEW_TREE);
    write_tree(backup(), OLD_TREE);
    test_support::write_file(journal(), journal_line(true));
    EXPECT_EQ(broker::recover_proven_install(m_target, replacing_proof), "settled");
    EXPECT_FALSE(std::filesystem::exists(journal()));

    // It died before the first rename.
    std::filesystem::remove_all(m_root);
    write_tree(m_target, OLD_TREE);
    write_tree(partial(), NEW_TREE);
    test_support::write_file(journal(), journal_line(true));
    // Upper-case digits after the seven-character prefix make the proof unusable. The refusal must
    // leave the journal in place, because the valid proof right after it still has to find the
    // state to recover.
    auto upper = replacing_proof;
    std::transform(upper.staged_tree_digest.begin() + 7, upper.staged_tree_digest.end(),
        upper.staged_tree_digest.begin() + 7, [](char digit) { return static_cast<char>(std::toupper(digit)); });
    EXPECT_EQ(install_outcome(broker::recover_proven_install(m_target, upper)), "template.package.maintenance_recovery_required");
    EXPECT_TRUE(std::filesystem::exists(journal()));
    EXPECT_EQ(broker::recover_proven_install(m_target, replacing_proof), "active");
    EXPECT_FALSE(std::filesystem::exists(partial()));

    // The old tree is live, but this proof says that nothing was there before, so the two
    // contradict each other.
    EXPECT_EQ(install_outcome(broker::recover_proven_install(m_target, { std::nullopt, new_digest })),
        "template.package.maintenance_recovery_required");
    std::filesystem::remove_all(m_target);
    // With the folder gone, the same proof fits: nothing before and nothing now means that the
    // install did not happen. The replacing proof on the next line fails because the old tree it
    // names is missing.
    EXPECT_EQ(broker::recover_proven_install(m_target, { std::nullopt, new_digest }), "active");
    EXPECT_EQ(install_outcome(broker::recover_proven_install(m_target, replacing_proof)),
        "template.package.maintenance_recovery_required");
    write_tree(m_target, NEW_TREE);
    // When the previous and the staged digest are equal, the live tree matches both, and "settled"
    // wins.
    EXPECT_EQ(broker::recover_proven_install(m_target, { new_digest, new_digest }), "settled");

    // A reinstall died after staging, before its journal, and the template was edited since: the staged tree
    // proves the edit is the live tree. Without that tree (or with a journal) an edited tree stays refused.
    std::filesystem::remove_all(m_root);
    write_tree(m_target, OLD_TREE);
    test_support::write_file(m_target / "TEMPLATE.md", "# Edited\n");
    // The edited tree matches neither digest, and no staged tree is there to vouch for it.
    EXPECT_EQ(install_outcome(broker::recover_proven_install(m_target, replacing_proof)),
        "template.package.maintenance_recovery_required");
    write_tree(partial(), NEW_TREE);
    EXPECT_EQ(broker::recover_proven_install(m_target, replacing_proof), "active");
    // Recovery must not put the old content back over the user's edit.
    EXPECT_EQ(test_support::file_text(m_target / "TEMPLATE.md"), "# Edited\n");
    test_support::write_file(journal(), journal_line(true));
    EXPECT_EQ(install_outcome(broker::recover_proven_install(m_target, replacing_proof)),
        "template.package.maintenance_recovery_required");
}

} // namespace
