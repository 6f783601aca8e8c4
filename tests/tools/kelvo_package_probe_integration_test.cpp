// The template package foundations in one real process, through kelvo-package-probe: names, paths, digests,
// canonical bytes, strict JSON and front matter, the folder guards on a real file system, the import store, and
// the replacement of installed templates with a stop at a chosen step.
#include "support/json_lines.h"
#include "support/package_corpus.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using OrderedJson = nlohmann::ordered_json;

// Checks the probe's operations as tables of requests with their expected answers. request(), ok()
// and error() build the JSON, and expect_answers() sends a table through one process and compares
// the answers by position. Rows therefore run in order, and a later row may depend on what an
// earlier one left on disk. Tests that need a generated value, an operation id or a digest first
// ask for it in a separate process, and those that stop the probe midway run the program directly
// to see its exit code.
OrderedJson request(std::string const& op, OrderedJson args = OrderedJson::object())
{
    return OrderedJson { { "op", op }, { "args", std::move(args) } };
}

OrderedJson ok(OrderedJson value) { return OrderedJson { { "ok", std::move(value) } }; }
OrderedJson error(std::string const& text) { return OrderedJson { { "error", text } }; }

struct Row {
    OrderedJson request;
    OrderedJson answer;
};

// Runs all rows in a single process, so an error in one row also has to leave the probe able to
// answer the next. The comparison is between ordered objects, which means that the order of keys
// in an expected answer counts as well as their values.
void expect_answers(std::vector<Row> const& rows, test_support::ProgramOptions options = {})
{
    std::vector<OrderedJson> requests;
    for (auto const& row : rows)
        requests.push_back(row.request);
    auto const answers = test_support::run_json_lines("tools/kelvo-package-probe", requests, std::move(options));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Shows the request of the failing row, since the answers alone do not say which operation
        // they came from.
        SCOPED_TRACE(rows[i].request.dump());
        EXPECT_EQ(answers[i], rows[i].answer);
    }
}

// Appends numbered components to the given start: a count of 2 and "x" give "x/d0/d1". The start
// adds its own components to the count.
std::string components(std::size_t count, std::string path)
{
    for (std::size_t i = 0; i < count; ++i)
        path += "/d" + std::to_string(i);
    return path;
}

TEST(PackageProbe, AppliesTheNameAndPathRules)
{
    // Has 19 components, of which the first two name the skill's folder. The expected error gives
    // 17, so the depth of a skill is counted from below that folder, while "a/b/c" counts in full
    // as 3.
    std::string const skill_path = components(17, "dependencies/dep_skill_a");
    // Names given as hex can hold bytes that JSON text cannot, such as the invalid UTF-8 in the
    // third row. The second row is an "e" followed by a combining accent and must come back as the
    // single composed letter. The collision key lowers the case of accented letters too, so two
    // names that differ only in case get the same key. The ids com1 and con are device names on
    // Windows: the first is refused, and a title that would give the second gets a prefix.
    expect_answers({
        { request("normalize_entry_path", { { "name", "a/b/" } }), ok("a/b") },
        { request("normalize_entry_path", { { "nameHex", "65cc81" } }), ok("\xC3\xA9") },
        { request("normalize_entry_path", { { "nameHex", "61ff" } }), error("template.package.path_invalid") },
        { request("normalize_entry_path", { { "name", components(17, "x") }, { "max", 16 } }),
            error("template.package.path_invalid") },
        { request("normalize_package_path", { { "name", "a/b/c" }, { "limit", 2 } }),
            error(R"(template.package.path_depth_exceeded:{"actual":3,"limit":2,"path":"a/b/c","skill":false})") },
        { request("normalize_package_path", { { "name", skill_path }, { "limit", 16 } }),
            error("template.package.path_depth_exceeded:{\"actual\":17,\"limit\":16,\"path\":\"" + skill_path
                + "\",\"skill\":true}") },
        { request("collision_key", { { "path", "Attachments/CAF\xC3\x89.PNG" } }), ok("attachments/caf\xC3\xA9.png") },
        { request("is_portable_template_entry", { { "path", "attachments/a/b.png" } }), ok(true) },
        { request("is_portable_template_entry", { { "path", "TEMPLATE.md/x" } }), ok(false) },
        { request("valid_template_directory_id", { { "id", "com1" } }), ok(false) },
        { request("sanitize_template_id", { { "title", "  Hello   World!! " } }), ok("hello-world") },
        { request("sanitize_template_id", { { "title", "CON" } }), ok("template-con") },
    });
}

TEST(PackageProbe, WritesDigestsCanonicalBytesAndReadsStrictJsonAndFrontMatter)
{
    // Combines what an editor on Windows may produce, a byte-order mark and CRLF line ends, with
    // an escaped letter in a quoted title. The front matter has to be read through all three.
    std::string const document = "\xEF\xBB\xBF---\r\ntitle: \"T\\u00e9\"\r\nattachments:\r\n  - name: a.png\r\n---\r\n"
                                 "# Steps\r\nGo.\r\n";
    // Canonical bytes sort the keys at each level, so "a" comes before "b" and "y" before "z", and
    // leave the slash and the accented letter unescaped. Strict JSON counts nesting with the limit
    // included: an array within an object fits a depth of 2, three arrays do not. Strings with a
    // NUL are given their length, 4 and 15, so that the NUL reaches the probe and is refused, not
    // taken as the end. In a front matter scalar the outer quotes go, but a doubled quote inside
    // stays doubled.
    expect_answers({
        { request("sha256_digest", { { "text", "abc" } }),
            ok("sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") },
        { request("sha256_digest", { { "hex", "616263" } }),
            ok("sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") },
        { request("is_sha256_digest", { { "text", "sha256:" + std::string(64, 'A') } }), ok(false) },
        { request("canonical_bytes",
              { { "value", OrderedJson::parse(R"({"b":"\n\t\u001f/é","a":[{"z":1,"y":null}]})") } }),
            ok("{\"a\":[{\"y\":null,\"z\":1}],\"b\":\"\\n\\t\\u001f/\xC3\xA9\"}") },
        { request("strict_json", { { "text", R"({"a":[1]})" }, { "maxDepth", 2 } }), ok({ { "a", { 1 } } }) },
        { request("strict_json", { { "text", "\xEF\xBB\xBF{}" }, { "maxDepth", 2 } }),
            error("begins with a byte-order mark") },
        { request("strict_json", { { "text", R"({"a":1,"a":2})" }, { "maxDepth", 2 } }), error("repeats a key") },
        { request("strict_json", { { "text", "{} x" }, { "maxDepth", 2 } }), error("not one JSON value") },
        { request("strict_json", { { "text", std::string("123\0", 4) }, { "maxDepth", 2 } }), error("not one JSON value") },
        { request("strict_json", { { "text", std::string("{\"a\":1}\0{\"a\":2}", 15) }, { "maxDepth", 2 } }),
            error("not one JSON value") },
        { request("strict_json", { { "text", "[[[]]]" }, { "maxDepth", 2 } }), error("nested too deep") },
        { request("front_matter_field", { { "document", document }, { "key", "title" } }), ok("T\xC3\xA9") },
        { request("front_matter_field", { { "document", document }, { "key", "prompt" } }), ok(nullptr) },
        { request("front_matter_field", { { "document", "no front matter" }, { "key", "title" } }),
            error("template.package.manifest_invalid") },
        { request("front_matter_scalar", { { "raw", "'it''s'" } }), ok("it''s") },
        { request("front_matter_scalar", { { "raw", "Infinity" } }), ok(nullptr) },
        { request("front_matter_attachments", { { "document", document } }), ok({ { { "name", "a.png" } } }) },
        { request("front_matter_attachments", { { "document", "---\nattachments: [a]\n---\n" } }),
            error("template.package.manifest_invalid") },
        { request("front_matter_body_scan", { { "document", document } }), ok(true) },
        { request("front_matter_body_scan", { { "document", "---\nt: x\n---\n# Input\nGo.\n" } }), ok(false) },
    });
}

TEST(PackageProbe, GuardsTemplateFoldersOnTheFileSystem)
{
    test_support::TempDir dir("kelvo-package-probe");
    std::filesystem::create_directory(dir / "template");
    std::ofstream(dir / "template" / "template-instance.json") << R"({"template_instance_id":"tinst_00ff"})";
    std::ofstream(dir / "template" / "TEMPLATE.md") << "abc";
    std::filesystem::create_directory(dir / "authoring");
    // The link points to nothing, so a check that follows links would report no transaction. The
    // guard has to look at the link itself and refuse the folder.
    std::filesystem::create_symlink(dir / "gone", dir / "authoring" / ".template-authoring-transaction.json");
    std::filesystem::create_directory(dir / "linked");
    // The file behind this link is valid and has a proper id. The folder is still refused, because
    // the instance file must be a regular file in its own folder.
    std::filesystem::create_symlink(
        dir / "template" / "template-instance.json", dir / "linked" / "template-instance.json");
    std::string const template_dir = (dir / "template").string();
    std::string const refused_instance = "template.package.maintenance_recovery_required";
    std::string const refused_authoring = "template.package.authoring_recovery_required";
    // The authoring folder is used twice: it has no instance file, which is one error, and it has
    // a transaction entry, which is another. Note that sha256_file answers with bare hex digits,
    // unlike the digests with a "sha256:" prefix elsewhere.
    std::vector<Row> const rows = {
        { request("native_instance_id", { { "dir", template_dir } }), ok("tinst_00ff") },
        { request("native_instance_id", { { "dir", (dir / "linked").string() } }), error(refused_instance) },
        { request("native_instance_id", { { "dir", (dir / "authoring").string() } }), error(refused_instance) },
        { request("ensure_no_authoring_transaction", { { "dir", template_dir } }), ok(nullptr) },
        { request("ensure_no_authoring_transaction", { { "dir", (dir / "authoring").string() } }),
            error(refused_authoring) },
        { request("sha256_file", { { "path", template_dir + "/TEMPLATE.md" } }),
            ok("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") },
        { request("sha256_file", { { "path", template_dir } }), error("template.package.stage_failed") },
        { request("current_template_root"), error("template.package.stage_failed") },
    };
    // With both home variables removed the template root cannot be worked out at all, which is the
    // error in the last row.
    expect_answers(rows, { .unset_env = { "HOME", "USERPROFILE" } });
    // With a home folder set, the same request gets one step further and fails because the fresh
    // folder holds no identity yet. The two errors must stay distinct.
    expect_answers({ { request("current_template_root"),
                       error("Current identity is not ready for MCP configuration editing.") } },
        { .env = { { "HOME", dir.path().string() } } });
}

TEST(PackageProbe, AnswersBadRequestsWithErrorsAndKeepsGoing)
{
    // Both references are requested in one process, so the difference between them cannot come
    // from a new start of the program.
    auto const first = test_support::run_json_lines("tools/kelvo-package-probe",
        { request("opaque_ref", { { "prefix", "import" } }), request("opaque_ref", { { "prefix", "import" } }) });
    // Has to stop the test here, since the conversion to a string below throws when there is no
    // "ok".
    ASSERT_TRUE(first[0].contains("ok")) << first[0];
    std::string const reference = first[0]["ok"];
    EXPECT_EQ(reference.size(), 39u);
    EXPECT_NE(first[1]["ok"], first[0]["ok"]);
    // The reference is checked by another process than the one that made it, so its validity rests
    // on its form and prefix. The remaining rows are faulty on purpose: an unknown operation, a
    // missing argument, half a hex byte and a negative depth. Each is answered with an error
    // naming the problem, and the process goes on to the next.
    expect_answers({
        { request("is_opaque_ref", { { "prefix", "import" }, { "ref", reference } }), ok(true) },
        { request("is_opaque_ref", { { "prefix", "export" }, { "ref", reference } }), ok(false) },
        { request("nope"), error("unknown op nope") },
        { request("normalize_package_path", { { "name", "a" } }), error("args.limit is missing") },
        { request("normalize_entry_path", { { "nameHex", "6" } }), error("args.nameHex must be hexadecimal bytes") },
        { request("strict_json", { { "text", "1" }, { "maxDepth", -1 } }),
            error("args.maxDepth must be an unsigned integer") },
    });
}

TEST(PackageProbe, VerifiesPackagesAndChecksTheirParts)
{
    test_support::TempDir dir("kelvo-package-probe");
    auto const package = test_support::build_zip(test_support::package_entries(test_support::demo_files()));
    test_support::write_bytes(dir / "demo.zip", package);
    // Just a path at this point; the extraction row creates the folder, and the last row lists
    // what is in it.
    std::string const staging = (dir / "staging").string();
    std::string const digest_a = "sha256:" + std::string(64, 'a');
    // These two files make the temporary folder itself look like a template, for the row that
    // validates local dependencies. They have nothing to do with the package.
    std::ofstream(dir / "TEMPLATE.md") << "# T\n";
    std::ofstream(dir / "template-dependencies.json") << test_support::EMPTY_DEPENDENCIES;
    // The successful extraction must come before the listing of the staging folder, and the one
    // with a file limit uses another folder so as not to disturb it. The four bytes in the second
    // row are the signature of a ZIP end record without the rest of it. The two extracted files
    // have 57 + 38 = 95 bytes, so the 667 in the result count more than these two. capacity_error
    // answers with "ok" because its job is to build an error text.
    expect_answers({
        { request("zip_precheck", { { "path", (dir / "demo.zip").string() } }), ok({ { "position", 0 } }) },
        { request("zip_precheck", { { "bytesHex", "504b0506" } }), error("template.package.invalid_zip") },
        { request("verify_and_extract", { { "archive", (dir / "demo.zip").string() }, { "staging", staging } }),
            ok({ { "package_digest", "sha256:b817e082f6a23e3390ae04cc23dd2e9321b54bc7bf4490e7d21629244728f401" },
                { "dependency_manifest_digest",
                    "sha256:cf25d925246e3bdfddff3a9476be2fbd6ccefceacd638a364b4fde5cf1f08e2d" },
                { "file_count", 2 }, { "extracted_bytes", 667 } }) },
        { request("verify_and_extract", { { "archive", (dir / "demo.zip").string() }, { "staging", staging + "2" },
                                            { "limits", { { "max_files", 1 } } } }),
            error("template.package.file_count_exceeded") },
        { request("canonical_package_digest", { { "files", OrderedJson::array() }, { "layout", 1 } }),
            ok("sha256:bad714653ec4e5d88a6317553be4df3b82d2739f95a77d2da0f90ae6036ff26c") },
        { request("capacity_error", { { "code", "template.package.file_too_large" }, { "path", "docs/a.bin" },
                                        { "actual", 200 }, { "limit", 100 }, { "actualIsLowerBound", false },
                                        { "declared", true } }),
            ok(R"(template.package.file_too_large:{"actual":200,"actualIsLowerBound":false,"declared":true,"limit":100,"path":"docs/a.bin"})") },
        { request("read_dependency_manifest", { { "text", test_support::EMPTY_DEPENDENCIES } }),
            ok({ { "schema_version", 1 }, { "dependencies", OrderedJson::array() } }) },
        { request("read_dependency_manifest", { { "text", R"({"schema_version":1})" } }),
            error("missing field `dependencies`") },
        { request("valid_dependency_id", { { "id", "dep_skill_a" }, { "kind", "skill" } }), ok(true) },
        { request("validate_local_dependencies", { { "dir", dir.path().string() } }), ok(nullptr) },
        { request("collect_package_files", { { "root", (dir / "staging").string() } }),
            ok({ { { "path", "TEMPLATE.md" }, { "size", 57 },
                     { "sha256", "sha256:ab98e8a6286d50b7125d7ffeebecb27a1326e3052848722ea2e1b6c080d83e9d" } },
                { { "path", "template-dependencies.json" }, { "size", 38 },
                    { "sha256", "sha256:cf25d925246e3bdfddff3a9476be2fbd6ccefceacd638a364b4fde5cf1f08e2d" } } }) },
    });
}

} // namespace

// Runs an import through the store while a second process holds the lock on the root. The lock is
// a real one between processes, taken with the flock program.
TEST(PackageProbe, RunsTheImportStoreAndWaitsForAnotherProcessHoldingTheRootLock)
{
    test_support::TempDir dir;
    auto const root = dir / "root";
    std::filesystem::create_directories(root);
    // Two bytes are enough here, since beginning an import stores and hashes the picked file
    // without opening it as a ZIP. The size also serves the two limits further down.
    std::ofstream(dir / "picked.zip", std::ios::binary) << "PK";
    std::filesystem::create_directory(dir / "empty");
    // Has to run before the rest: it supplies the operation id, and it creates the .imports
    // folder, without which the lock file below could not be opened.
    auto const begun = test_support::run_json_lines("tools/kelvo-package-probe",
        { request("begin_import",
            { { "root", root.string() }, { "identityKey", "u" }, { "path", (dir / "picked.zip").string() },
                { "nowMs", 1700000000123 } }) });
    ASSERT_TRUE(begun[0].contains("ok")) << begun[0].dump();
    auto const id = begun[0]["ok"]["operationId"].get<std::string>();
    OrderedJson const who = { { "root", root.string() }, { "operationId", id }, { "identityKey", "u" } };
    auto reserve = who;
    reserve["title"] = "My Title";
    reserve["timeMs"] = 1700000000123;
    auto record = begun[0]["ok"];
    // Starts from the record that begin_import returned and changes what the reservation should
    // set. As key order counts, new keys have to be assigned in the order in which the probe
    // writes them.
    auto reserved = record;
    reserved["title"] = "My Title";
    reserved["importedAt"] = 1700000000123;
    reserved["importOrdinal"] = 1;

    // Another process holds the root lock for a moment; the listing waits for it instead of failing.
    auto const ready = dir / "ready";
    auto const done = dir / "done";
    // The child replaces itself with flock at once. If that fails it leaves with _exit, so that it
    // does not run the parent's exit handlers or go on with the tests as a second copy.
    pid_t const holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // The script runs with the lock held. The file "ready" says that the lock is taken, and
        // "done" appears just before it is let go, 0.2 seconds later.
        auto const script = "touch '" + ready.string() + "'; sleep 0.2; touch '" + done.string() + "'";
        ::execlp("flock", "flock", (root / ".imports/.lock").c_str(), "sh", "-c", script.c_str(),
            static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Without this wait the probe could get to the lock before the holder, and the test would pass
    // without having tested the waiting. It also fails here if flock cannot be started.
    ASSERT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(ready); }));
    // The first row meets the held lock. The operation then goes through its stages in order: the
    // record is unchanged until the ordinal is reserved, and the source is released last. A cap
    // equal to the file's size is accepted and one byte less is refused. The final row moves a
    // folder onto an empty one, which a plain rename would allow on POSIX; here the target must
    // not exist.
    expect_answers({
        { request("list_operations_page", { { "root", root.string() }, { "identityKey", "u" } }),
            ok({ { "operations", { record } }, { "nextCursor", nullptr } }) },
        { request("get_operation", who), ok(record) },
        { request("lock_preparation", who), ok(record) },
        { request("reserve_ordinal", reserve), ok(reserved) },
        { request("clean_verification", { { "root", root.string() }, { "operationId", id } }), ok(nullptr) },
        { request("release_source", { { "root", root.string() }, { "operationId", id } }), ok(nullptr) },
        { request("ensure_directory", { { "path", (dir / "picked.zip").string() } }),
            error("template.package.path_invalid") },
        { request("sync_tree", { { "path", dir.path().string() } }), ok(nullptr) },
        { request("hash_regular", { { "path", (dir / "picked.zip").string() }, { "cap", 2 } }),
            ok({ { "sha256", "sha256:" + record["archiveSha256"].get<std::string>() }, { "size", 2 } }) },
        { request("hash_regular", { { "path", (dir / "picked.zip").string() }, { "cap", 1 } }),
            error("template.package.file_too_large") },
        { request("rename_no_replace", { { "from", root.string() }, { "to", (dir / "empty").string() } }),
            error("template.package.install_conflict") },
    });
    // The holder writes this file while it still has the lock, so its presence after the rows
    // shows that the listing waited for the release.
    EXPECT_TRUE(std::filesystem::exists(done));
    int status = 0;
    // Collects the child, so that no finished process is left behind for the tests that follow.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    // Releasing the source deleted the stored copy of the picked file, though the operation's
    // record was still there to be read.
    EXPECT_FALSE(std::filesystem::exists(root / ".imports" / id / "source.zip"));
}

namespace {

// Stops a replacement at its most delicate point, lets another process recover the old template,
// then runs the replacement through. The digests of both trees, taken beforehand, tell which one
// is in place.
TEST(PackageProbe, ReplacesAnInstalledTemplateAndRecoversAfterStoppingMidway)
{
    test_support::TempDir dir;
    auto const root = dir / "root";
    // Target, staged tree and backup are siblings under one root. The partial and backup names
    // contain the template's name and a shared suffix.
    auto const target = root / "alpha";
    auto const partial = root / ".alpha.install_n.partial";
    auto const backup = root / ".alpha.install_n.backup";
    std::filesystem::create_directories(target / "attachments");
    std::filesystem::create_directories(partial);
    // The front matter marks one attachment as retired while its file is still there. That lets
    // the copy below show that a retired file is left behind and the other one is taken along.
    std::ofstream(target / "TEMPLATE.md") << "---\nlocal_retired_attachment_paths: [\"attachments/old\"]\nversion: 1\n---\n";
    std::ofstream(target / "attachments/old") << "o";
    std::ofstream(target / "attachments/kept") << "k";
    std::ofstream(partial / "TEMPLATE.md") << "new";
    OrderedJson const replace_args = { { "partial", partial.string() }, { "target", target.string() },
        { "backup", backup.string() }, { "replacing", true } };
    // Asks a process of its own for the digest. On failure it gives the text "error", which then
    // fails the comparison with a real digest further down.
    auto const digest_of = [](std::filesystem::path const& folder) {
        auto const answers = test_support::run_json_lines(
            "tools/kelvo-package-probe", { request("installed_tree_digest", { { "dir", folder.string() } }) });
        return answers[0].value("ok", std::string("error"));
    };
    // Both digests must be taken now, before a tree moves. The old one later proves the recovery,
    // and the two together are the proof for the finished install.
    auto const old_digest = digest_of(target);
    auto const new_digest = digest_of(partial);

    // Stopped just before the ninth mutating call, the move of the new tree into place: the old tree is away in
    // the backup, and the answer before the stop still arrived.
    auto stopping = replace_args;
    stopping["stopAtStep"] = 9;
    test_support::ProgramOptions options;
    // An ordinary request goes in front, so that the test can see whether an answer given before
    // the stop is flushed and not lost with the process.
    options.input = request("install_journal_path", { { "dir", target.string() } }).dump() + "\n"
        + request("replace_checked_directory", stopping).dump() + "\n";
    auto const stopped = test_support::run_program({ test_support::build_path("tools/kelvo-package-probe") }, options);
    EXPECT_EQ(stopped.exit_code, 86);
    // The whole output is compared, which also shows that the interrupted replacement wrote no
    // answer, not even a partial line.
    EXPECT_EQ(stopped.out, ok((root / ".alpha.install-journal.json").string()).dump() + "\n");
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::exists(backup));

    // Recovery has to be the first row, since the others examine its result. The old digest at the
    // target and the missing backup show that the old tree was moved back, not copied. After that
    // come questions about the restored template, with a file where a folder is expected giving a
    // conflict. For a template that does not exist the baseline is an answer with three nulls, not
    // an error.
    expect_answers({
        { request("recover_install_transaction", { { "dir", target.string() } }), ok(nullptr) },
        { request("installed_tree_digest", { { "dir", target.string() } }), ok(old_digest) },
        { request("install_directory_exists", { { "path", backup.string() } }), ok(false) },
        { request("install_directory_exists", { { "path", (target / "TEMPLATE.md").string() } }),
            error("template.package.install_conflict") },
        { request("retired_attachment_set", { { "dir", target.string() } }), ok({ "attachments/old" }) },
        { request("copy_portable_template_content",
              { { "source", target.string() }, { "destination", (dir / "copy").string() } }),
            ok(nullptr) },
        { request("capture_install_baseline",
              { { "dir", target.string() }, { "existingFilePath", (target / "TEMPLATE.md").string() },
                  { "expectedTreeDigest", "sha256:" + std::string(64, '0') } }),
            error("template.package.install_conflict") },
        { request("capture_install_baseline", { { "dir", (root / "beta").string() } }),
            ok({ { "checkedFileModifiedMs", nullptr }, { "treeDigest", nullptr }, { "checkedFileName", nullptr } }) },
    });

    // Recovery removed the staged tree; staged again, the replacement runs through.
    std::filesystem::create_directories(partial);
    // The content must be the same as in the first staging, because new_digest was calculated from
    // it and is used as proof below.
    std::ofstream(partial / "TEMPLATE.md") << "new";
    // After the full replacement the install is confirmed with the digests of the previous and the
    // staged tree, and "settled" means that nothing is left to recover. The remaining rows are
    // independent of it: a version line is stripped from front matter, a negative expiry is
    // refused, and so is a template folder with the device name "con".
    expect_answers({
        { request("replace_checked_directory", replace_args), ok(nullptr) },
        { request("recover_proven_install",
              { { "dir", target.string() },
                  { "proof", { { "previousTreeDigest", old_digest }, { "stagedTreeDigest", new_digest } } } }),
            ok("settled") },
        { request("strip_template_lineage", { { "text", "---\nversion: 1\nname: n\n---\n" } }),
            ok("---\nname: n\n---\n") },
        { request("validate_local_metadata", { { "value", { { "enterpriseLeaseExpiresAt", -5 } } } }),
            error("template.package.manifest_invalid") },
        { request("install_journal_path", { { "dir", (root / "con").string() } }), error("template.package.path_invalid") },
    });
    // The copy was made from the recovered tree in the first table, so it still shows the old
    // attachments after the replacement.
    EXPECT_TRUE(std::filesystem::exists(dir / "copy/attachments/kept"));
    EXPECT_FALSE(std::filesystem::exists(dir / "copy/attachments/old"));
    // A journal left behind would make a later start believe that the replacement was still under
    // way.
    EXPECT_FALSE(std::filesystem::exists(root / ".alpha.install-journal.json"));
}

// Covers the two operations that write finished files: building a package from a template folder
// and putting a file in its place. Each is run once with good input and once with input it must
// refuse.
TEST(PackageProbe, BuildsAPackageAndInstallsAFile)
{
    test_support::TempDir dir("kelvo-probe-build");
    std::filesystem::create_directories(dir / "templates" / "t1");
    // Stays without a TEMPLATE.md, which makes the second build fail with an invalid manifest.
    std::filesystem::create_directories(dir / "templates" / "empty");
    std::ofstream(dir / "templates" / "t1" / "TEMPLATE.md") << "# T\n";
    std::ofstream(dir / "source.bin") << "bytes";
    auto const archive = (dir / "package.zip").string();
    // The folder "out" does not exist beforehand, so installing the file has to create it. The
    // last request gives a bare file name as its target, which is refused as a path.
    auto const answers = test_support::run_json_lines("tools/kelvo-package-probe",
        { request("build_v2_archive",
              { { "templateDir", (dir / "templates" / "t1").string() }, { "archivePath", archive },
                  { "workFolder", (dir / "work").string() }, { "exportTime", 5 }, { "appVersion", "1.0" } }),
            request("build_v2_archive",
                { { "templateDir", (dir / "templates" / "empty").string() }, { "archivePath", archive },
                    { "workFolder", (dir / "work").string() }, { "exportTime", 5 } }),
            request("atomic_install_file",
                { { "source", (dir / "source.bin").string() }, { "target", (dir / "out" / "f.bin").string() },
                    { "nonce", "n" } }),
            request("atomic_install_file",
                { { "source", (dir / "source.bin").string() }, { "target", "f.bin" }, { "nonce", "n" } }) });
    ASSERT_EQ(answers.size(), 4u);
    // The template folder holds one file and the package counts two, so the build adds one of its
    // own.
    EXPECT_EQ(answers[0]["ok"]["fileCount"], 2) << answers[0].dump();
    EXPECT_TRUE(answers[0]["ok"]["packageDigest"].get<std::string>().starts_with("sha256:"));
    // The failed build comes after the good one in the same process and uses the same work folder,
    // so it also shows that leftovers from the first are not taken for the template's content.
    EXPECT_EQ(answers[1], error("template.package.manifest_invalid"));
    EXPECT_EQ(answers[2], ok(nullptr));
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / "f.bin"));
    EXPECT_EQ(answers[3], error("template.package.path_invalid"));
}

} // namespace
