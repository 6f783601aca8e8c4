// Authoring candidates: the strict records, the candidate tree built from the source snapshot, the Gateway's
// prepared tree and granted attachments, and the retired-attachment key ranges of the front matter.

#include "support/file_text.h"
#include "support/temp_dir.h"
#include "template_package_broker/building/authoring_candidate.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/installed/template_lineage.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace broker = template_package_broker;

// Builds a valid record for the tests to alter. It leaves out templateFilename on purpose, so
// reading it also covers the absent key.
Json candidate_json(Json attachments = Json::array())
{
    return { { "templateInstanceId", "tinst_mine" }, { "templateMarkdown", "# edited\n" }, { "dependencies", Json::array() },
        { "attachments", std::move(attachments) } };
}

TEST(AuthoringCandidateRecords, AreReadStrictlyInObjectOrArrayForm)
{
    // The record goes back to text and is compared whole, so key order and the null given for the
    // absent templateFilename are both part of the check.
    auto const plain = broker::read_authoring_candidate(candidate_json());
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(broker::to_json(*plain).dump(),
        R"({"templateInstanceId":"tinst_mine","templateMarkdown":"# edited\n","templateFilename":null,"dependencies":[],"attachments":[]})");
    // The array form goes by position, in the same order as the keys of the object form above. The
    // nested attachment array stops after path and source, so its digest stays unset.
    auto const listed = broker::read_authoring_candidate(Json::array({ "tinst_mine", "# t", nullptr, Json::array(),
        Json::array({ Json::array({ "attachments/a", "/x/a" }) }) }));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->attachments.size(), 1U);
    EXPECT_FALSE(listed->attachments[0].expected_sha256);

    // Leaving out attachments is accepted, while leaving out dependencies is refused in the cases
    // below.
    auto without_attachments = candidate_json();
    without_attachments.erase("attachments");
    EXPECT_TRUE(broker::read_authoring_candidate(without_attachments));
    struct Case {
        char const* name;
        Json value;
    };
    // Each variant starts from the valid record and breaks one thing, so a refusal can only come
    // from that change.
    auto extra = candidate_json();
    extra["extra"] = 1;
    auto no_dependencies = candidate_json();
    no_dependencies.erase("dependencies");
    // Path and sourcePath are both present here, which leaves the unknown mode key as the only
    // reason to refuse.
    auto bad_attachment = candidate_json(Json::array({ { { "path", "attachments/a" }, { "sourcePath", "/a" }, { "mode", 1 } } }));
    auto wrong_type = candidate_json();
    wrong_type["templateMarkdown"] = 3;
    for (auto const& c : std::vector<Case> { { "extra key", extra }, { "no dependencies", no_dependencies },
             { "attachment with an extra key", bad_attachment }, { "wrong type", wrong_type }, { "not a record", "text" } })
        EXPECT_FALSE(broker::read_authoring_candidate(c.value)) << c.name;
}

// Lays out a base folder with a prepared tree and a source snapshot, from which the assembly makes
// a "candidate" folder. The granted attachment sits in a second temporary folder, so it can reach
// the tree only through the access callback.
class AuthoringCandidateTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_support::write_file(m_folder.path() / "prepared" / "TEMPLATE.md", "# prepared\n");
        test_support::write_file(m_folder.path() / "prepared" / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
        test_support::write_file(m_folder.path() / "source-snapshot" / "TEMPLATE.md", "# old\n");
        test_support::write_file(m_folder.path() / "source-snapshot" / "attachments" / "kept.txt", "kept");
        // This identifier equals the one in candidate_json, which is what lets the snapshot be
        // copied. The layering test changes it to show the opposite.
        test_support::write_file(m_folder.path() / "source-snapshot" / "template-instance.json", R"({"template_instance_id":"tinst_mine"})");
        test_support::write_file(m_source, "attachment bytes");
    }

    // Takes the attachments through reading, opening the base folder and assembling, and returns
    // "ok" or the error of the first step that fails, so a test can compare one string.
    std::string assemble(Json attachments)
    {
        auto const candidate = broker::read_authoring_candidate(candidate_json(std::move(attachments)));
        if (!candidate)
            return candidate.error();
        auto const held = file_system::HeldFolder::open_base(m_folder.path());
        if (!held)
            return held.error().message();
        // The callback plays the part of the Gateway's grant: it returns the path to read from, or
        // an error that the assembly passes on.
        auto const result = broker::assemble_candidate_tree(*held, *candidate,
            [this](std::string const& path) -> std::expected<std::string, std::string> {
                // Only this exact spelling of the path is granted, so tests have to pass
                // m_source.string().
                if (path != m_source.string())
                    return std::unexpected(std::string(broker::ATTACHMENT_ACCESS_DENIED_CODE));
                return path;
            });
        return result ? "ok" : result.error();
    }
    static Json attachment(std::string const& path, std::string const& source, Json digest = nullptr)
    {
        return { { "path", path }, { "sourcePath", source }, { "expectedSha256", std::move(digest) } };
    }

    test_support::TempDir m_folder { "kelvo-candidate" };
    test_support::TempDir m_files { "kelvo-candidate-files" };
    // Has to stay below m_files, because members are initialised in the order they are declared
    // and this one uses that folder's path.
    fs::path m_source = m_files.path() / "granted.txt";
};

TEST_F(AuthoringCandidateTree, LayersThePreparedTreeAndGrantedAttachmentsOverTheSnapshot)
{
    // The digest text starts with the seven characters "sha256:", so substr(7) leaves the bare
    // hex. The two attachments below give one form each, and both have to be accepted.
    auto const hex = broker::sha256_digest("attachment bytes").substr(7);
    ASSERT_EQ(assemble(Json::array({ attachment("attachments/n", m_source.string(), "sha256:" + hex),
                  attachment("attachments/sub/same.txt", m_source.string(), hex) })),
        "ok");
    auto const tree = m_folder.path() / "candidate";
    // The snapshot says "# old" and the record says "# edited", so this text shows that the
    // prepared file wins over both.
    EXPECT_EQ(test_support::file_text(tree / "TEMPLATE.md"), "# prepared\n");
    EXPECT_EQ(test_support::file_text(tree / "attachments" / "kept.txt"), "kept");
    EXPECT_EQ(test_support::file_text(tree / "attachments" / "n"), "attachment bytes");

    // The first tree is removed so that its files cannot affect the checks on the second assembly.
    fs::remove_all(tree);
    test_support::write_file(m_folder.path() / "source-snapshot" / "template-instance.json", R"({"template_instance_id":"tinst_other"})");
    // The snapshot still holds a TEMPLATE.md. With the prepared one gone, finding none in the
    // candidate shows that nothing was taken from the foreign snapshot.
    fs::remove(m_folder.path() / "prepared" / "TEMPLATE.md");
    ASSERT_EQ(assemble(Json::array()), "ok");
    EXPECT_FALSE(fs::exists(tree / "attachments" / "kept.txt")) << "another instance's snapshot is not copied";
    EXPECT_FALSE(fs::exists(tree / "TEMPLATE.md"));
}

TEST_F(AuthoringCandidateTree, RefusesBadPathsUngrantedFilesAndOtherDigests)
{
    auto const hex = broker::sha256_digest("attachment bytes").substr(7);
    std::string upper = hex;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        char const* name;
        Json attachments;
        char const* error;
    };
    // The path cases all use the granted source, so their error comes from the path check and not
    // from the access check. The upper-case digest has the right value, so its refusal shows that
    // the comparison minds letter case.
    std::vector<Case> const cases {
        { "attachments/ alone", Json::array({ attachment("attachments/", m_source.string()) }), "template.package.path_invalid" },
        { "outside attachments", Json::array({ attachment("notes/a", m_source.string()) }), "template.package.path_invalid" },
        { "dot component", Json::array({ attachment("attachments/./a", m_source.string()) }), "template.package.path_invalid" },
        { "case-only duplicate",
            Json::array({ attachment("attachments/A.txt", m_source.string()), attachment("attachments/a.txt", m_source.string()) }),
            "template.package.path_invalid" },
        { "ungranted", Json::array({ attachment("attachments/a", (m_files.path() / "other").string()) }),
            "template.package.attachment_access_denied" },
        { "upper-case digest", Json::array({ attachment("attachments/a", m_source.string(), upper) }),
            "template.package.digest_mismatch" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(assemble(c.attachments), c.error) << c.name;
}

TEST(RetirementFrontMatter, FindsTheTopLevelKeyAndItsBlock)
{
    std::string const eight = "---\ntitle: x\nlocal_retired_attachment_paths:\n  - attachments/a\n\n  # note\nnext: y\n---\n";
    EXPECT_EQ(broker::retirement_frontmatter_fields(eight), (std::vector<broker::FrontMatterLineRange> { { 2, 6 } }));
    // A byte order mark before the first line must neither hide the front matter nor shift the
    // line numbers.
    EXPECT_EQ(broker::retirement_frontmatter_fields("\xEF\xBB\xBF" + eight), (std::vector<broker::FrontMatterLineRange> { { 2, 6 } }));
    std::string indented = eight;
    // One space in front of the key is enough for it to stop counting as top-level.
    indented.replace(indented.find("local_"), 0, " ");
    EXPECT_TRUE(broker::retirement_frontmatter_fields(indented).empty());
    // The last four characters are the closing dashes and their line break.
    EXPECT_TRUE(broker::retirement_frontmatter_fields(eight.substr(0, eight.size() - 4)).empty()) << "no closing line";
}

} // namespace
