// The dependency preview through the real kelvo-invoke and the fake Gateway under Node.js, for a dependency that
// is no connector: the template is staged as a package for the call (the Gateway's validation request, its skill
// check), previewed from there and released again; a digest other than the staged package's is refused.
#include "gateway/commands/authoring_sign_in.h"
#include "support/file_text.h"

#include <gtest/gtest.h>

#include <regex>

using namespace gateway_commands_test;

namespace template_dependency_preview_invoke {

namespace fs = std::filesystem;

// Three calls run against one unchanged template: a listing without a path, a read of one file
// under the digest the listing gave, and a call under a foreign digest. The second works only
// because staging the same files twice gives the same digest.
TEST(TemplateDependencyPreviewInvoke, ASkillIsShownFromAPackageStagedForTheCall)
{
    Json const existing { { "reply", { { "existingSkills", Json::object() } } } };
    Json const script { { "controls", { { "template.authoring.validate", Json::array({ existing }) } } } };
    GatewayInvoke gateway(script);
    auto const root = template_authoring_invoke::sign_in_for_authoring(gateway);
    ASSERT_TRUE(root);
    auto const dir = *root / "skilled";
    test_support::write_file(dir / "TEMPLATE.md", "# Skilled\n");
    test_support::write_file(dir / "template-dependencies.json",
        R"({"schema_version":1,"dependencies":[{"id":"dep_skill_s","kind":"skill","display_name":"S"}]})");
    test_support::write_file(dir / "template-instance.json", R"({"template_instance_id":"tinst_skilled"})");
    test_support::write_file(dir / "dependencies" / "dep_skill_s" / "SKILL.md", "# S\n");
    test_support::write_file(dir / "dependencies" / "dep_skill_s" / "docs" / "use.md", "use it");
    // Adds the two ids to each call's arguments, so a call site states only what varies: nothing,
    // a digest, or a digest with a path.
    auto const preview = [&](Json args) {
        args.update({ { "templateId", "skilled" }, { "dependencyId", "dep_skill_s" } });
        return gateway.call("template_package_broker_preview_dependency", std::move(args));
    };

    auto const listed = preview(Json::object());
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    // Sizes are the bytes of the files written above: "# S\n" is 4 and "use it" is 6. Arrays
    // compare in order, so SKILL.md has to come before docs/use.md.
    Json const files = Json::array({ { { "entry", nullptr }, { "path", "dependencies/dep_skill_s/SKILL.md" }, { "size", 4 } },
        { { "entry", nullptr }, { "path", "dependencies/dep_skill_s/docs/use.md" }, { "size", 6 } } });
    EXPECT_EQ(listed["ok"]["files"], files);
    EXPECT_EQ(listed["ok"]["text"], nullptr);
    auto const digest = listed["ok"]["packageDigest"].get<std::string>();
    EXPECT_TRUE(std::regex_match(digest, std::regex("sha256:[0-9a-f]{64}"))) << digest;

    auto const shown = preview({ { "packageDigest", digest }, { "path", "dependencies/dep_skill_s/docs/use.md" } });
    ASSERT_TRUE(shown.contains("ok")) << shown.dump();
    EXPECT_EQ(shown["ok"]["packageDigest"], digest) << "the same tree stages as the same package";
    EXPECT_EQ(shown["ok"]["text"], "use it");
    EXPECT_EQ(shown["ok"]["totalBytes"], 6);
    // Sixty-four letters b have the shape of a digest, since b is a hex digit, so the refusal is
    // about the value and not the format. The count on the next line includes this call: the
    // template is validated before the digest is refused.
    EXPECT_EQ(preview({ { "packageDigest", "sha256:" + std::string(64, 'b') } })["error"], "template.preview.changed");
    EXPECT_EQ(gateway.control_frames("template.authoring.validate").size(), 3U) << "each call stages the template anew";

    std::size_t staging_folders = 0;
    for (auto const& entry : fs::recursive_directory_iterator(gateway.home())) {
        if (entry.is_directory() && entry.path().filename() == "staged" && entry.path().parent_path().filename() == "template-package-broker") {
            ++staging_folders;
            EXPECT_TRUE(fs::is_empty(entry.path())) << "each staged package goes with its call";
        }
    }
    // Without this count the emptiness check above would pass unnoticed if no folder matched the
    // two names.
    EXPECT_EQ(staging_folders, 1U);
}

} // namespace template_dependency_preview_invoke
