// The install re-check record: which local metadata it takes, and which change of the service's download record
// it refuses; the staged archive folder and its removal.
#include "auth/corvenath/tovrel_api/template_archive_staging.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace auth_corvenath;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// The blanks around the content hash are deliberate, as the reply below carries the same ones and
// the comparison must keep them. "other" stands for metadata that the record does not use.
Json recheck_metadata()
{
    return {{"enterpriseTemplateId", "t1"}, {"enterpriseVersionId", "v1"}, {"enterpriseCompanyId", "c1"},
            {"enterpriseContentHash", " h1 "}, {"other", 1}};
}

// The blob's three digests equal the arguments that recheck_record() passes, so this reply passes
// as it stands and each test changes one member of it.
Json matching_reply()
{
    return {{"template_id", "t1"}, {"version_id", "v1"}, {"company_id", "c1"}, {"content_hash", " h1 "},
            {"source_state", "published"}, {"extra", true},
            {"package_blob", {{"sha256", "abc"}, {"package_digest", "sha256:pkg"}, {"dependency_manifest_digest", "sha256:dep"}}}};
}

// EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
// function that returns a record.
TemplatePackageInstallRecheck recheck_record()
{
    auto record = TemplatePackageInstallRecheck::from_metadata(recheck_metadata(), "abc", "sha256:pkg", "sha256:dep");
    EXPECT_TRUE(record) << record.error();
    return *record;
}

// With an error code the iterator does not throw for a missing folder but starts at its end, so an
// empty result covers both "nothing left in it" and "never made".
std::vector<fs::path> staging_folders(fs::path const& cache)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(cache / "template-package-broker" / "remote", error))
        found.push_back(entry.path());
    return found;
}

} // namespace

TEST(TemplateInstallRecheck, MetadataMembersMustBeTexts)
{
    struct Row {
        char const* name;
        char const* key;
        Json value; // discarded: removed
    };
    // A discarded value can mark removal because it is different from null, and null is a case of
    // its own in the table.
    Json const removed(Json::value_t::discarded);
    // A missing member, a wrong type, a blank text and a null all end in the same code. The three
    // digests are passed as arguments and stay good throughout.
    Row const rows[] = {
        {"template id missing", "enterpriseTemplateId", removed},
        {"company id missing", "enterpriseCompanyId", removed},
        {"company id a number", "enterpriseCompanyId", 7},
        {"version id blank", "enterpriseVersionId", " \t"},
        {"content hash null", "enterpriseContentHash", nullptr},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from complete metadata, so the one changed member is the only possible
        // cause of the refusal.
        auto metadata = recheck_metadata();
        if (row.value.is_discarded())
            metadata.erase(row.key);
        else
            metadata[row.key] = row.value;
        auto record = TemplatePackageInstallRecheck::from_metadata(metadata, "a", "b", "c");
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error(), "template.package.revalidation_invalid");
    }
    // Metadata that is no object must come back as an error too, not as an exception from a member
    // lookup.
    auto not_object = TemplatePackageInstallRecheck::from_metadata(Json::array(), "a", "b", "c");
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error(), "template.package.revalidation_invalid");
}

TEST(TemplateInstallRecheck, EveryChangeOfTheDownloadRecordIsRefused)
{
    auto const record = recheck_record();
    // The unchanged reply has to pass first; otherwise the refusals below could come from the
    // fixture and not from the row's change.
    EXPECT_TRUE(record.validate(matching_reply())) << "members the rules do not name are ignored";

    struct Row {
        char const* name;
        char const* pointer;
        Json value; // discarded: removed
    };
    Json const removed(Json::value_t::discarded);
    // Texts are compared byte for byte: "h1" is not " h1 ", "Published" is not "published", and
    // "ABC" is not "abc" even for a hexadecimal digest. A removed member counts as a change, not
    // as one that need not be checked.
    Row const rows[] = {
        {"another template", "/template_id", "t2"},
        {"another version", "/version_id", "v2"},
        {"another company", "/company_id", "c2"},
        {"content hash without its spaces", "/content_hash", "h1"},
        {"published with a capital", "/source_state", "Published"},
        {"withdrawn", "/source_state", "withdrawn"},
        {"no source state", "/source_state", removed},
        {"template id a number", "/template_id", 1},
        {"no package blob", "/package_blob", removed},
        {"package blob null", "/package_blob", nullptr},
        {"sha256 in another letter case", "/package_blob/sha256", "ABC"},
        {"another package digest", "/package_blob/package_digest", "sha256:other"},
        {"no manifest digest", "/package_blob/dependency_manifest_digest", removed},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto reply = matching_reply();
        Json::json_pointer const pointer(row.pointer);
        // A JSON pointer can address a member but not erase it, so the parent object is fetched
        // and the last token erased from it. For "/source_state" the parent is the empty pointer,
        // which is the whole reply.
        if (row.value.is_discarded())
            reply[pointer.parent_pointer()].erase(pointer.back());
        else
            reply[pointer] = row.value;
        auto const checked = record.validate(reply);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "template.package.authorization_changed");
    }
    // Replies that are no object are reported as a changed authorization as well, without a throw.
    for (Json const& data : {Json(nullptr), Json::array(), Json("published")}) {
        auto const checked = record.validate(data);
        ASSERT_FALSE(checked) << data;
        EXPECT_EQ(checked.error(), "template.package.authorization_changed");
    }
}

TEST(TemplateInstallRecheck, StagedArchiveIsGoneAfterTheStep)
{
    TempDir cache("kelvo-staging");
    // Kept outside the step so that the folder can be looked for after the call has returned.
    fs::path seen;
    auto const result = with_staged_template_archive<int>(cache.path().string(), "PK bytes", [&](fs::path const& archive) {
        seen = archive;
        // The stream is local to the step and so is closed before the removal; some systems refuse
        // to delete a file that is still open.
        std::ifstream in(archive, std::ios::binary);
        std::string const text{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(text, "PK bytes");
        // The step fails on purpose: its own error must come through unchanged, and the folder
        // must go on this path as well as after a success.
        return std::expected<int, std::string>(std::unexpected(std::string("step failed")));
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "step failed");
    EXPECT_EQ(seen.filename(), "package.zip");
    EXPECT_TRUE(seen.parent_path().filename().string().starts_with("download_"));
    EXPECT_EQ(seen.parent_path().parent_path(), cache.path() / "template-package-broker" / "remote");
    // The download folder itself must be gone, not just the archive in it.
    EXPECT_FALSE(fs::exists(seen.parent_path()));

    // Two stagings never share a folder.
    std::vector<fs::path> folders;
    // These steps succeed, which covers removal after a success. The first folder no longer exists
    // when the second is made, so differing names show that a name is not simply taken up again
    // once it is free.
    for (int i = 0; i < 2; ++i) {
        (void)with_staged_template_archive<int>(cache.path().string(), "x", [&](fs::path const& archive) {
            folders.push_back(archive.parent_path());
            return std::expected<int, std::string>(1);
        });
    }
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_NE(folders[0], folders[1]);
    EXPECT_TRUE(staging_folders(cache.path()).empty());
}

TEST(TemplateInstallRecheck, StagingFailuresDoNotRunTheStep)
{
    TempDir cache("kelvo-staging");
    // A plain file under the name of the broker folder makes creating the folders below it fail.
    // The unnamed stream is closed at the end of the statement, so the file is there before the
    // call.
    std::ofstream(cache.path() / "template-package-broker") << "a file where the folder belongs";
    bool ran = false;
    auto const step = [&](fs::path const&) {
        ran = true;
        return std::expected<int, std::string>(1);
    };
    // Two causes, one code: no cache folder given at all, and a cache folder in which the staging
    // folder cannot be made.
    for (std::optional<std::string> const& where : {std::optional<std::string>(), std::optional<std::string>(cache.path().string())}) {
        auto const result = with_staged_template_archive<int>(where, "PK", step);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "template.package.stage_failed");
    }
    EXPECT_FALSE(ran);
}

TEST(TemplateInstallRecheck, PreflightTaskChecksTheIdentityOnBothSides)
{
    TempDir cache("kelvo-staging");
    int checks = 0;
    // The first check passes and the second fails, as if the identity had changed while the
    // pre-flight was running.
    auto const identity = [&]() -> std::expected<void, std::string> {
        if (++checks == 2)
            return std::unexpected(std::string("template.package.identity_changed"));
        return {};
    };
    auto const passing = [](fs::path const&) -> std::expected<void, std::string> { return {}; };
    // The pre-flight passes, so the error can only come from the check after it; a passed
    // pre-flight is not enough by itself.
    auto const done = run_template_preflight_task(cache.path().string(), "PK", identity, passing);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "template.package.identity_changed") << "changed during the pre-flight";
    EXPECT_EQ(checks, 2);
    EXPECT_TRUE(staging_folders(cache.path()).empty());
}
