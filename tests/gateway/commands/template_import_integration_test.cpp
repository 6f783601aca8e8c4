// Template imports through the real kelvo-invoke, signed in through the fake Gateway, the package dialogs answered
// from the script that KELVO_INVOKE_DIALOG_ANSWERS names. Packages are built at test time in a temporary HOME:
// the worked example P0 (TEMPLATE.md and the empty dependency manifest), a legacy v1 archive, and copies of P0.
// Last, begins killed during their copy and the start after them.
#include "core/context/app_identity.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "logging/app_home.h"

#include "gateway/commands/gateway_invoke.h"
#include "gateway/commands/write_step_kills.h"
#include "support/file_text.h"
#include "support/package_corpus.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>

using namespace gateway_commands_test;

namespace {

namespace fs = std::filesystem;

constexpr auto P0_PACKAGE_DIGEST = "sha256:b817e082f6a23e3390ae04cc23dd2e9321b54bc7bf4490e7d21629244728f401";
constexpr auto P0_DEPENDENCY_DIGEST = "sha256:cf25d925246e3bdfddff3a9476be2fbd6ccefceacd638a364b4fde5cf1f08e2d";
// The import has to drop the publisher line, keep title and prompt, and add the importer at the
// end of the front matter, while the text below it stays as it is.
constexpr auto LEGACY_WORKFLOW = "---\ntitle: Packed\npublisher: X\nprompt: Do it\n---\n# Steps\nDo it.\n";

Json const IMPORT_IDENTITY{{"cloudIdentityRevision", 1}, {"cloudAuthPhase", "authenticated"},
                           {"cloudExternalUserId", "u1"}, {"cloudCompanyId", "c1"}};

// P0 exactly as the format's worked example writes it (exported at 1700000000000 by 3.1.0).
test_support::ZipBytes import_p0_archive()
{
    // The manifest is made from the same list that fills the archive, and goes in as the first
    // entry. Export time and version are fixed, as the expected package digest stands for one
    // exact package.
    auto const files = test_support::demo_files();
    std::vector<test_support::ZipEntrySpec> entries{{"manifest.json", test_support::manifest_for(files, 1'700'000'000'000, "3.1.0")}};
    for (auto const& [path, bytes] : files)
        entries.push_back({path, bytes});
    return test_support::build_zip(entries);
}

// Takes a home folder and not a session, so the kill test, which runs bare processes, can use it
// too. It works out the root for IMPORT_IDENTITY alone, whoever is signed in, and answers an empty
// path if that fails.
fs::path import_template_root(fs::path const& home)
{
    mcp_editable_config::CloudIdentityCell cell;
    auto const snapshot = mcp_editable_config::parse_cloud_identity_snapshot(IMPORT_IDENTITY);
    EXPECT_TRUE(snapshot && mcp_editable_config::begin_cloud_identity_transition(*snapshot, cell) &&
                mcp_editable_config::confirm_cloud_identity_transition(*snapshot, cell));
    auto const root =
        mcp_editable_config::current_user_template_root(home / std::string(logging::app_data_dir_name()), cell);
    EXPECT_TRUE(root.has_value());
    return root.value_or(fs::path());
}

// kelvo-invoke with its dialogs answered, line by line, from `answers`.
class ImportSession {
public:
    explicit ImportSession(std::vector<std::string> const& answers)
        : m_gateway(Json::object(), GatewayMode::Running,
                    {{"KELVO_INVOKE_DIALOG_ANSWERS", answers_file(m_files, answers).string()}})
    {
    }

    void sign_in(Json const& identity = IMPORT_IDENTITY)
    {
        ASSERT_EQ(m_gateway.call("set_config_snapshot", {{"config", identity}}).value("ok", Json(1)), Json(nullptr));
    }

    Json call(std::string const& command, Json args = Json::object()) { return m_gateway.call(command, std::move(args)); }
    // A failed command is recorded but does not stop the test, and comes back as null. A command
    // that succeeds with null, such as a closed picker, looks the same to the caller, so a caller
    // that needs fields can assert an object first.
    Json ok(std::string const& command, Json args = Json::object())
    {
        auto answer = call(command, std::move(args));
        EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
        return answer.value("ok", Json());
    }
    // The printed answer text of the last call, for looks at key order.
    std::string last_answer_text() const
    {
        // Goes backwards because progress events and answers share the output, and the newest
        // answer is wanted. The search includes the opening quote: "operationId" in a progress
        // event does not contain "id" with both its quotes, so such a line is passed over.
        for (auto line = m_gateway.texts().rbegin(); line != m_gateway.texts().rend(); ++line) {
            if (line->find("\"id\"") != std::string::npos)
                return *line;
        }
        return {};
    }
    // The printed progress events so far.
    std::vector<std::string> progress_texts() const
    {
        std::vector<std::string> texts;
        for (auto const& line : m_gateway.texts()) {
            if (line.find("\"template-import-progress\"") != std::string::npos)
                texts.push_back(line);
        }
        return texts;
    }
    std::vector<Json> listed()
    {
        auto page = ok("template_package_broker_list_imports");
        return page.value("operations", std::vector<Json>{});
    }

    fs::path home() const { return m_gateway.home(); }
    fs::path root() const { return import_template_root(m_gateway.home()); }
    fs::path files() const { return m_files.path(); }

private:
    static fs::path answers_file(test_support::TempDir const& folder, std::vector<std::string> const& answers)
    {
        std::string text;
        // An absolute path and the words cancel and not-local go in as they are; anything else is
        // taken as a file name in the session's folder, so "p0.zip" becomes that folder's path
        // followed by /p0.zip. A new word for the dialogs has to be added here, or it would turn
        // into a path.
        for (auto const& answer : answers)
            text += (answer.starts_with("/") || answer == "cancel" || answer == "not-local")
                        ? answer + "\n"
                        : (folder / answer).string() + "\n";
        test_support::write_file(folder / "answers.txt", text);
        return folder / "answers.txt";
    }

    // The order of these two members matters: the constructor's initializer for m_gateway writes
    // the answers file into m_files, so the folder must be built first. Members are destroyed in
    // reverse, so the folder also outlasts the gateway.
    test_support::TempDir m_files{"kelvo-import-files"};
    GatewayInvoke m_gateway;
};

std::string phase_of(std::string const& text)
{
    auto const parsed = Json::parse(text);
    return parsed["payload"].value("phase", "");
}

TEST(TemplateImportInvoke, ImportsP0CommitsOnceAndComparesWithItsBaseline)
{
    // Dialogs take these in order: the import that is committed, the one that is cancelled, the
    // two whose stored source is tampered with, the legacy import, a closed picker for begin, then
    // one archive and one closed picker for select-and-verify. A further command that opens a
    // dialog needs its answer at the matching place, or the later steps would get the wrong file.
    ImportSession session({"p0.zip", "p0.zip", "p0.zip", "p0.zip", "legacy.zip", "cancel", "p0.zip", "cancel"});
    test_support::write_bytes(session.files() / "p0.zip", import_p0_archive());
    test_support::write_bytes(session.files() / "legacy.zip", test_support::build_zip({{"TEMPLATE.md", LEGACY_WORKFLOW}}));
    session.sign_in();
    auto const root = session.root();

    auto const begun = session.ok("template_package_broker_begin_import");
    ASSERT_TRUE(begun.is_object()) << begun.dump();
    EXPECT_EQ(begun["state"], "prepared");
    EXPECT_EQ(begun["identityKey"], R"(["u1","c1"])");
    auto const id = begun["operationId"].get<std::string>();
    auto const listed = session.listed();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["operationId"], id);

    auto const receipt = session.ok("template_package_broker_commit_import", {{"operationId", id}});
    ASSERT_TRUE(receipt.is_object()) << receipt.dump();
    EXPECT_EQ(receipt["operationId"], id);
    auto const phases = session.progress_texts();
    ASSERT_EQ(phases.size(), 4u);
    std::vector<std::string> names;
    for (auto const& text : phases) {
        // The raw text is searched to pin the order, operationId before phase; the size of the
        // parsed payload then shows that there is no third field.
        EXPECT_NE(text.find(R"({"operationId":")" + id + R"(","phase":")"), std::string::npos) << text;
        EXPECT_EQ(Json::parse(text)["payload"].size(), 2u) << text;
        names.push_back(phase_of(text));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"checking", "awaiting_confirmation", "saving", "completed"}));
    auto const template_dir = root / receipt["templateId"].get<std::string>();
    auto const markdown = test_support::file_text(template_dir / "TEMPLATE.md");
    EXPECT_NE(markdown.find("author_user_id: \"u1\"\n"), std::string::npos) << markdown;

    // Retrying a committed import must give back the same receipt, with the same template id, and
    // not import the package a second time.
    EXPECT_EQ(session.ok("template_package_broker_retry_import", {{"operationId", id}}), receipt);
    EXPECT_EQ(session.progress_texts().size(), 4u) << "a committed import emits no phase again";

    // Compare: unchanged, then an edit, then an added file; a path out of the root is refused.
    Json const compare_args{{"templateId", receipt["templateId"]}};
    auto const unchanged = session.ok("template_package_broker_compare_import", compare_args);
    EXPECT_EQ(unchanged["changedFiles"], Json::array());
    EXPECT_EQ(unchanged["addedFiles"], Json::array());
    EXPECT_EQ(unchanged["deletedFiles"], Json::array());
    // The three empty lists are part of the pattern, so this has to run before the edits below.
    // The open parts between the names leave the values free and fix only the order.
    std::regex const declared_order(R"(^\{"id":\d+,"ok":\{"templateInstanceId":.*"baselineDigest":.*"initialTemplateMarkdown":)"
                                    R"(.*"initialDependencyManifest":.*"changedFiles":\[\],"addedFiles":\[\],"deletedFiles":\[\]\}\}$)");
    EXPECT_TRUE(std::regex_search(session.last_answer_text(), declared_order)) << session.last_answer_text();
    // The edits add up: TEMPLATE.md stays changed when new.txt is added, and each check looks only
    // at the list its own edit affects.
    test_support::write_file(template_dir / "TEMPLATE.md", markdown + "One more line.\n");
    EXPECT_EQ(session.ok("template_package_broker_compare_import", compare_args)["changedFiles"], Json::array({"TEMPLATE.md"}));
    test_support::write_file(template_dir / "attachments" / "new.txt", "new");
    EXPECT_EQ(session.ok("template_package_broker_compare_import", compare_args)["addedFiles"],
              Json::array({"attachments/new.txt"}));
    EXPECT_EQ(session.call("template_package_broker_compare_import", {{"templateId", "../x"}})["error"],
              "template.package.path_invalid");

    auto const acknowledged = session.ok("template_package_broker_acknowledge_import", {{"operationId", id}});
    EXPECT_EQ(acknowledged["acknowledged"], true);
    EXPECT_TRUE(session.listed().empty());

    // Cancel releases the source; a later commit refuses.
    auto const to_cancel = session.ok("template_package_broker_begin_import")["operationId"].get<std::string>();
    EXPECT_EQ(session.ok("template_package_broker_cancel_import", {{"operationId", to_cancel}})["state"], "cancelled");
    EXPECT_FALSE(fs::exists(root / ".imports" / to_cancel / "source.zip"));
    // The operation is still known after its source is gone, so the answer names the cancellation
    // and not a missing import.
    EXPECT_EQ(session.call("template_package_broker_commit_import", {{"operationId", to_cancel}})["error"],
              "template.package.cancelled");

    // A stored source replaced after begin fails its digest, is recorded so, and fails the same way again; one
    // removed fails at its lookup and is recorded too.
    struct SourceRow {
        char const* name;
        std::function<void(fs::path const&)> tamper;
        std::string error; // empty: whatever the lookup says, stored as the failure's code
    };
    std::vector<SourceRow> const source_rows{
        {"replaced", [](fs::path const& source) {
             // The new archive is built from the same demo files, so its contents are not what
             // gets it refused: its bytes are not those that begin took the digest of.
             test_support::write_bytes(source, test_support::build_zip(test_support::package_entries(test_support::demo_files())));
         }, "template.package.digest_mismatch"},
        {"removed", [](fs::path const& source) { fs::remove(source); }, ""},
    };
    for (auto const& row : source_rows) {
        SCOPED_TRACE(row.name);
        auto const tampered = session.ok("template_package_broker_begin_import")["operationId"].get<std::string>();
        row.tamper(root / ".imports" / tampered / "source.zip");
        // Commit records the failure and retry meets the same tampered source, so both must leave
        // the operation failed with its code. Neither goes back to the file the dialog chose,
        // which is still there.
        for (auto const* command : {"template_package_broker_commit_import", "template_package_broker_retry_import"}) {
            SCOPED_TRACE(command);
            auto const error = session.call(command, {{"operationId", tampered}}).value("error", Json());
            ASSERT_TRUE(error.is_string());
            if (!row.error.empty()) {
                EXPECT_EQ(error, row.error);
            }
            auto const now = session.listed();
            // Looked up by id and not by place: by the second row the list also holds the failed
            // import of the first.
            auto const found = std::find_if(now.begin(), now.end(), [&](Json const& op) { return op["operationId"] == tampered; });
            ASSERT_NE(found, now.end());
            EXPECT_EQ((*found)["state"], "failed");
            EXPECT_TRUE((*found)["errorCode"].get<std::string>().starts_with("template.package.")) << found->dump();
            if (!row.error.empty()) {
                EXPECT_EQ((*found)["errorCode"], row.error);
            }
        }
    }

    // A legacy archive imports: lineage dropped, the importer added.
    auto const legacy = session.ok("template_package_broker_begin_import")["operationId"].get<std::string>();
    auto const legacy_receipt = session.ok("template_package_broker_commit_import", {{"operationId", legacy}});
    ASSERT_TRUE(legacy_receipt.is_object()) << legacy_receipt.dump();
    EXPECT_EQ(test_support::file_text(root / legacy_receipt["templateId"].get<std::string>() / "TEMPLATE.md"),
              "---\ntitle: Packed\nprompt: Do it\nauthor_user_id: \"u1\"\n---\n# Steps\nDo it.\n");

    // A closed picker stores nothing.
    auto const folders_before = std::distance(fs::directory_iterator(root / ".imports"), fs::directory_iterator());
    EXPECT_EQ(session.ok("template_package_broker_begin_import"), Json(nullptr));
    EXPECT_EQ(std::distance(fs::directory_iterator(root / ".imports"), fs::directory_iterator()), folders_before);

    // Select-and-verify stages P0 under its reference in the cache; a closed picker answers null.
    auto const staged = session.ok("template_package_broker_select_and_verify_v2_zip");
    // The pattern is anchored at both ends and names the six keys in order, so an added, missing
    // or moved key fails. The reference is matched by its shape alone. fileCount is 2 though three
    // files are staged: manifest.json is not counted.
    std::regex const six_keys(std::string(R"(^\{"id":\d+,"ok":\{"managedPackageRef":"mpr_[0-9a-f]{32}","formatVersion":2,)") +
                              R"("packageDigest":")" + P0_PACKAGE_DIGEST + R"(","dependencyManifestDigest":")" +
                              P0_DEPENDENCY_DIGEST + R"(","fileCount":2,"extractedBytes":705\}\}$)");
    EXPECT_TRUE(std::regex_search(session.last_answer_text(), six_keys)) << session.last_answer_text();
    auto const staged_dir =
        session.home() / "cache" / std::string(app_context::IDENTIFIER) / "template-package-broker" / "staged" / staged.value("managedPackageRef", "");
    std::set<std::string> staged_files;
    for (auto const& entry : fs::recursive_directory_iterator(staged_dir))
        staged_files.insert(fs::relative(entry.path(), staged_dir).string());
    EXPECT_EQ(staged_files, (std::set<std::string>{"manifest.json", "TEMPLATE.md", "template-dependencies.json"}));
    EXPECT_EQ(session.ok("template_package_broker_select_and_verify_v2_zip"), Json(nullptr));
}

TEST(TemplateImportInvoke, ListingNeedsAnIdentityAndTrustsOnlyAnAbsentRoot)
{
    ImportSession session({});
    EXPECT_EQ(session.call("template_package_broker_list_imports")["error"],
              "Current identity is not ready for MCP configuration editing.");
    session.sign_in();
    auto const root = session.root();
    ASSERT_FALSE(fs::exists(root));
    EXPECT_EQ(session.ok("template_package_broker_list_imports"), Json::parse(R"({"operations":[],"nextCursor":null})"));
    EXPECT_NE(session.last_answer_text().find(R"("ok":{"operations":[],"nextCursor":null})"), std::string::npos);

    // The link needs an existing parent folder, and its relative target is its own name, so
    // resolving it reaches neither a folder nor a missing name. That is an error and not an absent
    // root, and an empty list would wrongly say that there are no imports.
    fs::create_directories(root.parent_path());
    fs::create_symlink(root.filename(), root); // a link to itself: the look at it loops
    EXPECT_EQ(session.call("template_package_broker_list_imports")["error"], "template.package.import_recovery_required");
}

TEST(TemplateImportInvoke, ALyingPackageFailsForGoodAndAnotherIdentityLeavesTheImportAlone)
{
    ImportSession session({"lying.zip", "p0.zip"});
    auto entries = test_support::package_entries(test_support::demo_files());
    // The manifest entry was made before this change and keeps the old digest of TEMPLATE.md.
    // Flipping the lowest bit turns, for example, 0x61 into 0x60, so the size still agrees and the
    // digest does not.
    for (auto& entry : entries) {
        if (entry.name == "TEMPLATE.md")
            entry.bytes[entry.bytes.size() - 2] ^= 1; // same size, other digest than the manifest lists
    }
    test_support::write_bytes(session.files() / "lying.zip", test_support::build_zip(entries));
    test_support::write_bytes(session.files() / "p0.zip", import_p0_archive());
    session.sign_in();

    // A package with a manifest that fails its checks is not imported as a legacy one instead.
    auto const lying = session.ok("template_package_broker_begin_import")["operationId"].get<std::string>();
    auto const failed = session.call("template_package_broker_commit_import", {{"operationId", lying}});
    ASSERT_TRUE(failed.contains("error")) << failed.dump();
    auto const listed = session.listed();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["state"], "failed");
    EXPECT_EQ(listed[0]["errorCode"], failed["error"]);
    EXPECT_EQ(session.progress_texts().size(), 1u) << "only \"checking\" was reached";

    // Begun by u1, committed while u2 is signed in: refused, nothing recorded; u1 finds it as it was.
    auto const waiting = session.ok("template_package_broker_begin_import")["operationId"].get<std::string>();
    // The revision goes up with each sign-in, 1, 2, then 3, also when u1 returns, so that each
    // snapshot is newer than the last.
    Json other = IMPORT_IDENTITY;
    other["cloudIdentityRevision"] = 2;
    other["cloudExternalUserId"] = "u2";
    session.sign_in(other);
    EXPECT_TRUE(session.call("template_package_broker_commit_import", {{"operationId", waiting}}).contains("error"));
    EXPECT_TRUE(session.listed().empty());
    Json back = IMPORT_IDENTITY;
    back["cloudIdentityRevision"] = 3;
    session.sign_in(back);
    auto const again = session.listed();
    ASSERT_EQ(again.size(), 2u);
    // The list is ordered by operation id, and which of the two ids is smaller is not known
    // beforehand. Joining the two states checks order and states at once: if the lying import has
    // the smaller id, the text must be "failedprepared".
    EXPECT_EQ(again[0]["state"].get<std::string>() + again[1]["state"].get<std::string>(),
              lying < waiting ? "failedprepared" : "preparedfailed");
    EXPECT_TRUE(session.ok("template_package_broker_commit_import", {{"operationId", waiting}}).is_object());
}

// A begin killed just before one step of its copy into the operation folder, then a start: the listing settles
// the import as failed with the copy's error and removes the partial copy, and a new import of the same file
// commits. Killed while rewriting its record after the copy, the import stays "prepared": the listing records
// the copy's digest, which removes the record's temporary, and the import commits.
TEST(ImportBeginKills, AStartSettlesABeginKilledDuringItsCopy)
{
    using namespace write_step_kills;
    TempDir files("import-kills");
    test_support::write_bytes(files / "p0.zip", import_p0_archive());
    // One line is enough for all the runs below, since each process opens the picker at most once
    // and starts at the top of the file.
    test_support::write_file(files / "answers.txt", (files / "p0.zip").string() + "\n");
    TempDir peer("import-kills-peer");
    write_file(peer / "script.json", Json::object().dump());
    // All runs share one scripted peer, while the cache lies below the home each run is given, so
    // nothing staged or stored for one row reaches the next.
    auto const env = [&](TempDir const& home) {
        return scripted_gateway_env(peer.path(),
            { { "KELVO_INVOKE_DIALOG_ANSWERS", (files / "answers.txt").string() },
                { "XDG_CACHE_HOME", (home / "cache").string() } });
    };
    auto const ok = [](std::optional<Json> const& answer) { return answer && answer->contains("ok"); };
    auto const signed_in = [&](KelvoInvokeProcess& invoke) {
        return invoke.read_event("gateway:ready")
            && ok(invoke.call("set_config_snapshot", { { "config", IMPORT_IDENTITY } }));
    };
    TempDir records("import-kills-records");
    TempDir listed("import-kills-listed");
    {
        // This first run, with no step to be killed at, records the steps a whole begin takes. The
        // table below is looked up in the recording to find where each kill has to fall, which
        // relies on begin taking the same steps each time.
        KelvoInvokeProcess invoke(listed, counting_env(env(listed), listed.path(), records / "listed.txt"));
        ASSERT_TRUE(signed_in(invoke));
        ASSERT_TRUE(ok(invoke.call("template_package_broker_begin_import", Json::object())));
    }
    auto const steps = read_recorded_steps(records / "listed.txt");

    // Ids and temporary names are new in each run, so steps are matched by pattern: source.partial
    // is the copy of the archive, and the .write_ files are the record's temporaries.
    char const* const copy = "/\\.imports/import_[0-9a-f]{32}/source\\.partial$";
    char const* const rewrite = "/\\.imports/import_[0-9a-f]{32}/\\.write_[0-9a-f]{32}\\.partial$";
    struct Row {
        KillRow kill;
        bool copied; // the copy is in place and the record is being rewritten with its digest
    };
    // Each row stops just before its step, so what is left is the work of the step before: killed
    // at Write, the file exists but is empty; killed at Rename, it is whole but still under its
    // temporary name. The record is written once before the copy and again after it, so the last
    // four rows must aim at the second writing.
    Row const table[] = {
        { { "the record, no copy yet", "Create", copy }, false },
        { { "an empty copy", "Write", copy }, false },
        { { "a copy not flushed", "Sync", copy }, false },
        { { "the whole copy before its rename", "Rename", "/\\.imports/import_[0-9a-f]{32}/source\\.zip$" }, false },
        { { "the copy, the record's temporary not made", "Create", rewrite, 2 }, true },
        { { "the copy and an empty temporary of the record", "Write", rewrite, 2 }, true },
        { { "the copy and the record's temporary not flushed", "Sync", rewrite, 2 }, true },
        { { "the copy and the whole temporary before its rename", "Rename",
              "/\\.imports/import_[0-9a-f]{32}/operation\\.json$", 2 },
            true },
    };
    int run = 0;
    for (auto const& [row, copied] : table) {
        SCOPED_TRACE(row.leaves);
        auto const at = step_of(steps, row, 0);
        ASSERT_TRUE(at) << "no recorded " << row.step << " of " << row.path;
        TempDir home("import-kills");
        auto const record = records / ("killed-" + std::to_string(++run) + ".txt");
        {
            KelvoInvokeProcess invoke(home, counting_env(env(home), home.path(), record, *at));
            ASSERT_TRUE(signed_in(invoke));
            ASSERT_TRUE(killed_by(invoke, "template_package_broker_begin_import", Json::object()));
        }
        // The step is recorded before the process dies, so the last entry shows whether the kill
        // fell where the row says.
        auto const last = read_recorded_steps(record);
        ASSERT_FALSE(last.empty());
        EXPECT_TRUE(matches(last.back(), row)) << "killed at " << last.back().step << " " << last.back().path;
        {
            // The same home, started without counting or a kill. Listing is the first command
            // after the sign-in, and it is what has to settle the operation the killed process
            // left.
            KelvoInvokeProcess invoke(home, env(home));
            ASSERT_TRUE(signed_in(invoke));
            auto const page = invoke.call("template_package_broker_list_imports", Json::object());
            ASSERT_TRUE(ok(page)) << (page ? page->dump() : "no answer");
            auto const operations = (*page)["ok"]["operations"];
            ASSERT_EQ(operations.size(), 1u) << operations.dump();
            EXPECT_EQ(operations[0]["state"], copied ? "prepared" : "failed");
            EXPECT_EQ(operations[0].value("errorCode", Json()), copied ? Json() : Json("template.package.stage_failed"));
            auto const folder = import_template_root(home.path()) / ".imports"
                / operations[0]["operationId"].get<std::string>();
            EXPECT_FALSE(fs::exists(folder / "source.partial"));
            EXPECT_EQ(write_step_kills::work_entries(folder), std::vector<std::string> {}) << "no record temporary";
            auto const again = invoke.call("template_package_broker_list_imports", Json::object());
            EXPECT_EQ(again ? (*again)["ok"]["operations"] : Json(), operations) << "settled once";

            // A whole copy commits as it is; otherwise a new import of the same file does.
            auto begun = copied ? page : invoke.call("template_package_broker_begin_import", Json::object());
            ASSERT_TRUE(ok(begun)) << (begun ? begun->dump() : "no answer");
            auto const id = copied ? operations[0]["operationId"] : (*begun)["ok"]["operationId"];
            auto const committed = invoke.call("template_package_broker_commit_import", { { "operationId", id } });
            EXPECT_TRUE(ok(committed)) << (committed ? committed->dump() : "no answer");
            EXPECT_TRUE(invoke.finish(15s));
        }
    }
}

} // namespace
