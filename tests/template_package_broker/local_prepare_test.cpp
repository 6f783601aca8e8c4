// Local preparation and the dependency preview against an in-process Gateway port, with HOME in a temporary folder
// and a signed-in identity: the "existing" validation request and its work folder, the refusals before any
// request, reply shapes, an identity switch while the Gateway answers, the candidate form's checks, and the
// preview's listing, paging, connector entries, refusals and the release of the package it staged.
#include "template_package_broker/building/local_prepare.h"
#include "template_package_broker/preview/dependency_preview.h"

#include "support/package_corpus.h"
#include "template_package_broker/package/managed_staging.h"
#include "template_package_broker/foundation/digest.h"
#include "local_template_fixture.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

namespace local_prepare_test {

using namespace local_template_fixture;
namespace preview = template_package_broker::preview;
using PrepareOutcome = std::expected<OrderedJson, std::string>;

// A preparation blocks until the Gateway replies, and here the test plays the Gateway. The
// operation thus runs on a second thread while the test thread takes the request frame, replies,
// and then collects the outcome.
class LocalPrepareTest : public LocalTemplateTest {
protected:
    std::future<PrepareOutcome> prepare(std::optional<std::string> id, std::optional<Json> candidate = std::nullopt,
        std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        // The arguments are captured by value because they are gone once this function returns,
        // while the task may still be running. The future's destructor waits for the task, so the
        // fixture outlives it.
        return std::async(std::launch::async, [this, id, candidate, limit] {
            return broker::template_package_broker_prepare_local_v2(environment(limit), id, std::nullopt, candidate);
        });
    }
    // An existing template works under local-prepare and a candidate under authoring-validation.
    // Looking at both lets one check serve either kind of preparation.
    [[nodiscard]] bool no_work_folders() const
    {
        return names_in(broker_home() / "local-prepare").empty() && names_in(broker_home() / "authoring-validation").empty();
    }
};

TEST_F(LocalPrepareTest, AnInstalledTemplateIsValidatedBuiltAndStagedInAFolderThatGoes)
{
    start_child();
    write_authored("mine");
    auto pending = prepare("mine");
    // The frame must be taken and answered before pending.get(). Asking for the result first would
    // block the thread that has to send the reply.
    auto const frame = next_frame();
    EXPECT_EQ(frame["name"], "template.authoring.validate");
    auto const& params = frame["params"];
    EXPECT_EQ(params["phase"], "existing");
    EXPECT_EQ(params["sourceTemplateId"], "mine");
    EXPECT_FALSE(params.contains("candidate"));
    auto const root = params["operationRoot"].get<std::string>();
    EXPECT_EQ(fs::path(root).parent_path(), broker_home() / "local-prepare");
    EXPECT_TRUE(std::regex_match(fs::path(root).filename().string(), std::regex("local_[0-9a-f]{32}"))) << root;
    // The folder is checked twice: here, while the Gateway still holds the request and needs the
    // path, it must exist; after the answer it must be gone.
    EXPECT_TRUE(fs::is_directory(root));
    reply(frame, { { "ok", true }, { "result", { { "existingSkills", Json::object() } } } });
    auto const answer = pending.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(std::regex_match((*answer)["managedPackageRef"].get<std::string>(), std::regex("mpr_[0-9a-f]{32}")));
    EXPECT_EQ((*answer)["fileCount"], 2);
    // The staged package outlives the work folder. It is what the returned reference names, so
    // cleaning up must not take it along.
    EXPECT_EQ(managed_count(), 1U);
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(LocalPrepareTest, RefusalsAndRepliesThatEndThePreparation)
{
    start_child();
    // Neither a template id nor a candidate is given, so there is nothing to prepare.
    EXPECT_EQ(outcome_text(prepare(std::nullopt).get()), "template.package.ref_invalid");
    EXPECT_EQ(outcome_text(prepare("bad/id").get()), "template.package.path_invalid");
    auto const dir = write_authored("mine");
    fs::remove(dir / "template-dependencies.json");
    EXPECT_EQ(outcome_text(prepare("mine").get()), "template.package.ref_invalid");
    // An empty queue shows that the three refusals were decided locally. It also matters for the
    // loop below, where a stray frame would be taken for the request of the first case.
    EXPECT_TRUE(nothing_queued()) << "no request before the template is known";
    // Puts the dependency list back so that the cases below get past the local checks and reach
    // the Gateway.
    test_support::write_file(dir / "template-dependencies.json", EMPTY_DEPENDENCIES);

    struct Case {
        std::string name;
        Json reply;
        std::string expected;
    };
    // The first three replies claim success but lack a usable map from skill to digest text. The
    // last is a real failure: its code and details are carried into the error as JSON text, with a
    // message composed from the object, the actual 12000 and the limit 10000.
    std::vector<Case> const cases = {
        { "array of skills", { { "ok", true }, { "result", { { "existingSkills", Json::array() } } } }, "template.package.manifest_invalid" },
        { "no skills", { { "ok", true }, { "result", Json::object() } }, "template.package.manifest_invalid" },
        { "digest not text", { { "ok", true }, { "result", { { "existingSkills", { { "dep_skill_a", 1 } } } } } },
            "template.package.manifest_invalid" },
        { "capacity failure", { { "ok", false }, { "error", { { "code", "template.package.file_count_exceeded" },
                                                    { "details", { { "object", "fileCount" }, { "actual", 12000 }, { "limit", 10000 } } } } } },
            R"({"code":"template.package.file_count_exceeded","details":{"actual":12000,"limit":10000,)"
            R"("object":"fileCount"},"message":"Template resource fileCount: actual 12000, limit 10000."})" },
    };
    for (auto const& [name, body, expected] : cases) {
        auto pending = prepare("mine");
        reply(next_frame(), body);
        EXPECT_EQ(outcome_text(pending.get()), expected) << name;
        // Checked after each round, because a folder left by one failure would otherwise be blamed
        // on a later case.
        EXPECT_TRUE(no_work_folders()) << name;
    }
    EXPECT_EQ(managed_count(), 0U);
}

TEST_F(LocalPrepareTest, ASignInOfAnotherUserWhileTheGatewayAnswersEndsIt)
{
    start_child();
    write_authored("mine");
    auto pending = prepare("mine");
    auto const frame = next_frame();
    // The switch comes after the request was taken and before the reply, so the preparation began
    // as one user and continues as another. The reply is a valid one, which leaves the identity as
    // the sole reason to stop.
    sign_in(2, "u2", COMPANY);
    reply(frame, { { "ok", true }, { "result", { { "existingSkills", Json::object() } } } });
    EXPECT_EQ(outcome_text(pending.get()), "template.package.identity_changed");
    EXPECT_TRUE(no_work_folders());
}

TEST_F(LocalPrepareTest, TheCandidateIsCheckedThenValidatedBeforeItIsAssembled)
{
    start_child();
    // A candidate that passes the form checks. Each refused case replaces or adds one field on a
    // copy of it, so that field alone explains the refusal.
    Json const good { { "templateInstanceId", "tinst_1" }, { "templateMarkdown", "# New\n" }, { "dependencies", Json::array() },
        { "attachments", Json::array() } };
    struct Case {
        std::string name;
        Json change;
    };
    // The Markdown case is one byte above 8 MiB: 8 x 1,048,576 is 8,388,608. The file name case
    // adds a key that the good candidate does not have.
    std::vector<Case> const refused = {
        { "129 characters", { { "templateInstanceId", std::string(129, 'a') } } },
        { "a dot", { { "templateInstanceId", "a.b" } } },
        { "other file name", { { "templateFilename", "README.md" } } },
        { "markdown too large", { { "templateMarkdown", std::string(8'388'609, 'x') } } },
    };
    for (auto const& [name, change] : refused) {
        auto candidate = good;
        candidate.update(change);
        EXPECT_EQ(outcome_text(prepare(std::nullopt, candidate).get()), "template.package.path_invalid") << name;
    }
    EXPECT_TRUE(nothing_queued());

    auto candidate = good;
    // Exactly 8,388,608 bytes, the largest size allowed. That it reaches the Gateway pins the
    // limit together with the refusal of one byte more.
    candidate["templateMarkdown"] = std::string(8'388'608, 'x');
    auto pending = prepare(std::nullopt, candidate);
    auto const frame = next_frame();
    EXPECT_EQ(frame["params"]["phase"], "prepare");
    // A candidate has no source template, and the request says so with an explicit null. The
    // "existing" request differs: it leaves the candidate key out altogether.
    EXPECT_EQ(frame["params"]["sourceTemplateId"], nullptr);
    EXPECT_EQ(frame["params"]["candidate"], candidate);
    EXPECT_TRUE(frame["params"]["operationRoot"].get<std::string>().find("/authoring-validation/candidate_") != std::string::npos);
    // In this phase the reply carries a "skills" array, not the "existingSkills" object, so the
    // two phases cannot share one reply shape.
    reply(frame, { { "ok", true }, { "result", { { "skills", Json::array({ Json { { "dependencyId", "dep_skill_a" } } }) } } } });
    EXPECT_EQ(outcome_text(pending.get()), "template.package.stage_failed") << "candidates are not assembled yet";
    EXPECT_TRUE(no_work_folders());
}

// A staged package folder of the given files, and their records.
std::vector<broker::TemplatePackageFile> write_package(fs::path const& dir, Tree const& files)
{
    write_template_tree(dir, files);
    // The manifest is made from the same in-memory files that were just written, so its digests
    // match the disk until a test edits a file on purpose.
    test_support::write_file(dir / "manifest.json", test_support::manifest_for(files));
    return broker::read_package_manifest(std::string_view(test_support::file_text(dir / "manifest.json")))->files;
}

std::string preview_text(std::expected<preview::Preview, std::string> const& shown)
{
    if (!shown)
        return shown.error();
    // Ordered JSON keeps the keys in the sequence they were written, so tests can compare the
    // whole answer as text.
    return OrderedJson(preview::to_json(*shown)).dump();
}

TEST_F(LocalPrepareTest, APreviewPagesTextOnCharacterBoundaries)
{
    auto const dir = m_home.path() / "package";
    // One page holds at most 65,536 bytes, so this text needs two: 65,536 and then the remaining
    // 4,464.
    std::string const long_text(70'000, 'a');
    // The two bytes of the accented letter fall at offsets 65,535 and 65,536. A full page would
    // cut it in half, so the first page stops at 65,535 and the second has 6 bytes: 2 for the
    // letter and 4 for "tail".
    std::string crossing(65'535, 'b');
    crossing += "\xC3\xA9tail"; // "é" would straddle the page end
    write_package(dir, { { "TEMPLATE.md", "# t\n" }, { "template-dependencies.json", EMPTY_DEPENDENCIES },
                           { "dependencies/d/long.txt", long_text }, { "dependencies/d/cross.txt", crossing },
                           { "dependencies/d/empty.txt", "" }, { "dependencies/d/nul.txt", std::string("a\0b", 3) },
                           { "dependencies/d/latin1.txt", "\xE9" }, { "dependencies/other/x.txt", "x" } });
    auto const digest = Json::parse(test_support::file_text(dir / "manifest.json"))["package_digest"].get<std::string>();
    // Renders a page as size@next/total. A missing text counts as 0, so a listing and an empty
    // file look alike here; the check on listing->text below tells them apart.
    auto const page = [&](std::optional<std::string> path, std::uint64_t offset) {
        auto const shown = preview::preview(dir, digest, "d", path, std::nullopt, offset);
        if (!shown)
            return shown.error();
        return std::to_string(shown->text ? shown->text->size() : 0) + "@" + std::to_string(shown->next_offset) + "/"
            + std::to_string(shown->total_bytes);
    };
    struct Case {
        std::optional<std::string> path;
        std::uint64_t offset;
        std::string expected;
    };
    // An offset equal to the file size gives an empty last page, while one beyond it is refused.
    // So is 65,536 in cross.txt, which points into the middle of a character. A NUL byte or a lone
    // E9, which is not valid UTF-8, makes the file binary.
    std::vector<Case> const cases = {
        { "dependencies/d/long.txt", 0, "65536@65536/70000" },
        { "dependencies/d/long.txt", 65'536, "4464@70000/70000" },
        { "dependencies/d/long.txt", 70'000, "0@70000/70000" },
        { "dependencies/d/long.txt", 70'001, "template.package.path_invalid" },
        { "dependencies/d/cross.txt", 0, "65535@65535/65541" },
        { "dependencies/d/cross.txt", 65'535, "6@65541/65541" },
        { "dependencies/d/cross.txt", 65'536, "template.package.path_invalid" },
        { "dependencies/d/empty.txt", 0, "0@0/0" },
        { "dependencies/d/nul.txt", 0, "template.preview.binary" },
        { "dependencies/d/latin1.txt", 0, "template.preview.binary" },
        { "dependencies/other/x.txt", 0, "template.package.path_invalid" },
        { std::nullopt, 0, "0@0/0" },
    };
    for (auto const& [path, offset, expected] : cases)
        EXPECT_EQ(page(path, offset), expected) << path.value_or("listing") << " at " << offset;

    auto const listing = preview::preview(dir, digest, "d", std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->files.size(), 5U) << "only the dependency's own files";
    EXPECT_FALSE(listing->text);
    // An id that is too long or contains a dot is a path error. A well-formed id that the package
    // does not have is a reference error.
    for (auto const& [id, expected] : std::vector<std::pair<std::string, std::string>> {
             { std::string(129, 'd'), "template.package.path_invalid" }, { "d.e", "template.package.path_invalid" },
             { "none", "template.package.ref_invalid" } })
        EXPECT_EQ(preview_text(preview::preview(dir, digest, id, std::nullopt, std::nullopt, 0)), expected) << id;
    EXPECT_EQ(preview_text(preview::preview(dir, broker::sha256_digest("other"), "d", std::nullopt, std::nullopt, 0)),
        "template.package.digest_mismatch");
    // The file now differs from its manifest record, so reading it must fail although the package
    // digest passed in is still the right one. This stands last because the package stays altered
    // from here on.
    test_support::write_file(dir / "dependencies/d/empty.txt", "changed");
    EXPECT_EQ(page("dependencies/d/empty.txt", 0), "template.package.digest_mismatch");
}

TEST_F(LocalPrepareTest, AConnectorPackageIsListedWithItsEntriesAndAnEntryIsShown)
{
    // The archive includes a bare folder entry, "config/". It does not appear in the expected
    // listing, which shows just the two files with 7 bytes each.
    auto const archive = test_support::build_zip({ { "config/", "" }, { "config/settings.json", R"({"a":1})" },
        { "README.md", "read me" } });
    std::string const bytes(archive.begin(), archive.end());
    auto const path = std::string("dependencies/dep_connector_c/package.kelvo-connector");
    std::vector<broker::TemplatePackageFile> const files = { { path, bytes.size(), broker::sha256_digest(bytes) },
        { "dependencies/dep_connector_c/resource.metadata.json", 2, broker::sha256_digest("{}") } };
    // Counts the reader's calls, so the test can prove that listing does not fetch files it has no
    // need for.
    int reads = 0;
    auto const reader = [&](broker::TemplatePackageFile const& file) -> std::expected<std::string, std::string> {
        ++reads;
        return file.path == path ? bytes : std::string("{}");
    };
    // The digest passed here is a mere label: this function copies it into the answer, and the
    // file contents come from the reader.
    auto const shown = preview::preview_files(files, "sha256:x", "dep_connector_c", path, "README.md", 0, reader);
    EXPECT_EQ(preview_text(shown),
        R"({"packageDigest":"sha256:x","files":[{"path":")" + path + R"(","entry":null,"size":)" + std::to_string(bytes.size())
            + R"(},{"path":")" + path + R"(","entry":"config/settings.json","size":7},{"path":")" + path
            + R"(","entry":"README.md","size":7},{"path":"dependencies/dep_connector_c/resource.metadata.json","entry":null,"size":2}],)"
            + R"("text":"read me","nextOffset":7,"totalBytes":7})");
    EXPECT_EQ(reads, 1) << "the package is read to list it; the metadata file only when asked for";
    EXPECT_EQ(preview_text(preview::preview_files(files, "d", "dep_connector_c", path, "missing", 0, reader)),
        "template.package.path_invalid");
    // An entry can be asked for only inside a connector package. The metadata file is listed but
    // is no archive, so the combination is a path error.
    EXPECT_EQ(preview_text(preview::preview_files(files, "d", "dep_connector_c", files[1].path, "README.md", 0, reader)),
        "template.package.path_invalid");
    // Without an entry the request is for the archive itself, whose bytes are not text.
    EXPECT_EQ(preview_text(preview::preview_files(files, "d", "dep_connector_c", path, std::nullopt, 0, reader)),
        "template.preview.binary");
    // Even a plain listing fails when the package cannot be opened as a ZIP, because its entries
    // are part of the listing. No path is asked for here.
    auto const not_zip = [](broker::TemplatePackageFile const&) -> std::expected<std::string, std::string> { return "plain"; };
    EXPECT_EQ(preview_text(preview::preview_files(files, "d", "dep_connector_c", std::nullopt, std::nullopt, 0, not_zip)),
        "template.package.connector_verify_failed");
}

TEST_F(LocalPrepareTest, ThePreviewCommandStagesThePackageAndReleasesIt)
{
    start_child();
    // NB: The connector preview answers first for what is no connector: a dependency the manifest does not list.
    write_authored("mine");
    EXPECT_EQ(outcome_text(broker::template_package_broker_preview_dependency(environment(), "mine", "d", std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt)),
        "template.package.ref_invalid")
        << "the template has no dependency d";
    EXPECT_TRUE(nothing_queued());
    // A digest that does not match the template changes nothing: the unknown dependency is
    // reported before any digest mismatch.
    EXPECT_EQ(outcome_text(broker::template_package_broker_preview_dependency(environment(), "mine", "d",
                  broker::sha256_digest("an older package"), std::nullopt, std::nullopt, std::nullopt)),
        "template.package.ref_invalid");
    // After both refusals no managed package may remain, since the caller got no reference with
    // which to release one.
    EXPECT_EQ(managed_count(), 0U);
    EXPECT_TRUE(names_in(*broker::managed_staging_root()).empty()) << "the staging folders are gone too";
}

} // namespace local_prepare_test
