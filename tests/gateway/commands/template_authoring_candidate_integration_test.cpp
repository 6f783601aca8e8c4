// An edited template (an authoring candidate) prepared through the real kelvo-invoke and the fake Gateway under
// Node.js: the Gateway writes its "prepared" tree into the operation folder it is told, the backend lays a granted
// attachment over it in "candidate" and builds the package, and a file the renderer was never granted is refused.
#include "gateway/commands/authoring_sign_in.h"
#include "support/file_text.h"
#include "support/package_corpus.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace gateway_commands_test;

namespace template_authoring_candidate_invoke {

namespace fs = std::filesystem;

constexpr auto ATTACHMENT_TEXT = "notes the user picked";
constexpr auto CANDIDATE_DEPENDENCIES = R"({"schema_version":1,"dependencies":[]})";

// Each preparation: the Gateway's tree and no skills, then (for one that gets that far) the folder as the digest
// request finds it and a digest reply.
Json candidate_gateway_script()
{
    Json const prepare = Json::array({
        { { "writeTree", { { "into", "prepared" },
                             { "files", { { "TEMPLATE.md", test_support::demo_template_md() },
                                            { "template-dependencies.json", CANDIDATE_DEPENDENCIES } } } } } },
        { { "reply", { { "skills", Json::array() } } } },
    });
    Json const digest = Json::array({ { { "recordTree", "candidate" } },
        { { "reply", { { "packageDigest", "sha256:" + std::string(64, 'a') }, { "phase", "$params.phase" } } } } });
    return { { "controls", { { "template.authoring.validate", { { "each", Json::array({ prepare, digest, prepare }) } } } } } };
}

Json candidate_with(fs::path const& source)
{
    Json const attachment { { "path", "attachments/notes.txt" }, { "sourcePath", source.string() },
        { "expectedSha256", sha256::sha256_hex(std::string_view(ATTACHMENT_TEXT)) } };
    return { { "templateInstanceId", "tinst_edited" }, { "templateMarkdown", test_support::demo_template_md() },
        { "dependencies", Json::array() }, { "attachments", Json::array({ attachment }) } };
}

TEST(TemplateAuthoringCandidateInvoke, ThePreparedTreeAndAGrantedAttachmentMakeTheCandidate)
{
    GatewayInvoke gateway(candidate_gateway_script());
    ASSERT_TRUE(template_authoring_invoke::sign_in_for_authoring(gateway));
    test_support::TempDir files("kelvo-candidate-files");
    auto const granted = files.path() / "granted";
    test_support::write_file(granted / "notes.txt", ATTACHMENT_TEXT);
    test_support::write_file(files.path() / "private.txt", ATTACHMENT_TEXT);
    ASSERT_EQ(gateway.call("renderer_fs_allow_paths", { { "items", { { { "path", granted.string() }, { "recursive", true } } } } })
                  .value("ok", Json(1)),
        Json(nullptr));

    auto const prepared
        = gateway.call("template_package_broker_prepare_local_v2", { { "candidate", candidate_with(granted / "notes.txt") } });
    ASSERT_TRUE(prepared.contains("ok")) << prepared.dump();
    EXPECT_EQ(prepared["ok"]["packageDigest"], "sha256:" + std::string(64, 'a'));
    EXPECT_EQ(prepared["ok"]["phase"], "digest");
    EXPECT_EQ(prepared["ok"]["fileCount"], 3);
    auto const trees = records_of_kind(gateway.home() / "record.jsonl", "tree");
    ASSERT_EQ(trees.size(), 1U);
    EXPECT_EQ(trees[0]["files"], (Json { { "TEMPLATE.md", test_support::demo_template_md() },
                                     { "attachments/notes.txt", ATTACHMENT_TEXT },
                                     { "template-dependencies.json", CANDIDATE_DEPENDENCIES } }));
    auto const requests = gateway.control_frames("template.authoring.validate");
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0]["params"]["phase"], "prepare");
    EXPECT_FALSE(fs::exists(requests[0]["params"]["operationRoot"].get<std::string>())) << "the folder goes with the call";

    auto const refused
        = gateway.call("template_package_broker_prepare_local_v2", { { "candidate", candidate_with(files.path() / "private.txt") } });
    EXPECT_EQ(refused["error"], "template.package.attachment_access_denied") << refused.dump();
    EXPECT_EQ(gateway.control_frames("template.authoring.validate").size(), 3U) << "no digest request after a refusal";
    EXPECT_EQ(records_of_kind(gateway.home() / "record.jsonl", "tree").size(), 1U);
}

} // namespace template_authoring_candidate_invoke
