/*
 * Checks three template commands: preparing a snapshot, syncing dependencies and reading
 * dependency bindings. The builders return a frame or an error text, and rows holding a lambda and
 * its expected outcome go to expect_frames or expect_refusals. Sync supplies valid defaults for
 * the long argument list of the sync builder. Where several inputs are bad at once, the rows fix
 * which error wins, so reordering checks in a builder shows up here.
 */
#include "gateway/client/template_frames.h"

#include "frame_expectations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace gateway_client;
using frame_expectations::COMMAND_ID;
using frame_expectations::expect_frames;
using frame_expectations::expect_refusals;
using std::nullopt;

// A sync with only the two required identifiers and whatever the row varies.
struct Sync {
    // The text fields are views that own nothing, so a string assigned to one must live until
    // build returns. Field order also matters, because rows use designated initialisers.
    std::optional<std::string_view> template_id { "t1" };
    std::optional<std::string_view> template_instance_id { "i1" };
    std::vector<Json> dependencies {};
    std::optional<std::string_view> template_markdown {};
    std::optional<std::string_view> template_filename {};
    std::optional<std::string_view> source_template_id {};
    // Has three states that matter: absent writes no key, false is written and permits an
    // independent copy, and true is refused.
    std::optional<bool> retain_bindings {};
    // The optional around Json separates "not given" from "given as null"; the second is written
    // as "syncGuard":null.
    std::optional<Json> sync_guard {};
    std::optional<std::string_view> expected_authoring_content_digest {};

    std::expected<Json, std::string> build() const
    {
        // Arguments go by position and several neighbours share a type, so a swapped pair could
        // compile and show up just in the expected texts.
        return build_template_dependencies_sync_frame(template_id, template_instance_id, dependencies,
                                                      template_markdown, template_filename, source_template_id,
                                                      retain_bindings, sync_guard,
                                                      expected_authoring_content_digest, COMMAND_ID);
    }
};

TEST(TemplateFrames, SnapshotPrepareIsWrittenAsOneCompactLineWithTrimmedValues)
{
    // The three values are trimmed, and the params come out sorted by key, not in argument order.
    auto const frame = build_template_snapshot_prepare_frame(" sp1 ", " pkg:ref ", " sha256:ab ", COMMAND_ID);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->dump(),
              R"({"commandId":"cmd_test_42","id":"frame_cmd_test_42","payload":{"id":"cmd_test_42",)"
              R"("name":"template.snapshot.prepare","params":{"expectedContentDigest":"sha256:ab",)"
              R"("managedPackageRef":"pkg:ref","snapshotPrepareId":"sp1"},"protocolVersion":"1"},)"
              R"("protocolVersion":"1","type":"command"})");
}

TEST(TemplateFrames, SnapshotPrepareRefusalsInOrder)
{
    // Absent and blank values get the same message, and checking stops at the first failure: the
    // second row lacks both the reference and the digest but reports the reference.
    expect_refusals({
        { "all blank: the first only",
          [] { return build_template_snapshot_prepare_frame(" ", "", "\t", COMMAND_ID); },
          "template snapshotPrepareId must be a non-empty string" },
        { "package reference",
          [] { return build_template_snapshot_prepare_frame("sp", nullopt, nullopt, COMMAND_ID); },
          "template managedPackageRef must be a non-empty string" },
        { "digest", [] { return build_template_snapshot_prepare_frame("sp", "ref", "  ", COMMAND_ID); },
          "template expectedContentDigest must be a non-empty string" },
    });
}

TEST(TemplateFrames, DependencySyncFrames)
{
    // The two identifiers and the source id are trimmed; the Markdown, file name, digest and
    // dependencies are not. A source needs retain_bindings set to false and must differ from the
    // template id, with case counting as a difference: "T1" is accepted beside "t1".
    expect_frames({
        { "minimal: empty dependency list is an empty array",
          [] { return Sync { .template_id = " t1 ", .template_instance_id = " i1 " }.build(); },
          "template.dependencies.sync", R"({"dependencies":[],"templateId":"t1","templateInstanceId":"i1"})" },
        { "retain-bindings false without a source",
          [] { return Sync { .retain_bindings = false }.build(); }, "template.dependencies.sync",
          R"({"dependencies":[],"retainBindings":false,"templateId":"t1","templateInstanceId":"i1"})" },
        { "independent copy: flag false and another source",
          [] { return Sync { .source_template_id = " t0 ", .retain_bindings = false }.build(); },
          "template.dependencies.sync",
          R"({"dependencies":[],"retainBindings":false,"sourceTemplateId":"t0","templateId":"t1",)"
          R"("templateInstanceId":"i1"})" },
        { "independent copy: source differing only in case is another template",
          [] { return Sync { .source_template_id = "T1", .retain_bindings = false }.build(); },
          "template.dependencies.sync",
          R"({"dependencies":[],"retainBindings":false,"sourceTemplateId":"T1","templateId":"t1",)"
          R"("templateInstanceId":"i1"})" },
        { "everything else written exactly as given",
          [] {
              // Dependencies are not checked for type or shape: an object, a string and a number
              // pass through in their given order. The spaces in the Markdown and in " sha "
              // survive, since trimming would alter content the caller supplied.
              return Sync { .dependencies = { Json::parse(R"({"id":"d1","b":null})"), Json("d2"), Json(3) },
                            .template_markdown = "  # T\n",
                            .template_filename = "WORKFLOW.md",
                            .sync_guard = Json::parse(R"({"rev":2})"),
                            .expected_authoring_content_digest = " sha " }
                  .build();
          },
          "template.dependencies.sync",
          R"({"dependencies":[{"b":null,"id":"d1"},"d2",3],"expectedAuthoringContentDigest":" sha ",)"
          R"("syncGuard":{"rev":2},"templateFilename":"WORKFLOW.md","templateId":"t1","templateInstanceId":"i1",)"
          R"("templateMarkdown":"  # T\n"})" },
        { "empty Markdown with TEMPLATE.md",
          [] { return Sync { .template_markdown = "", .template_filename = "TEMPLATE.md" }.build(); },
          "template.dependencies.sync",
          R"({"dependencies":[],"templateFilename":"TEMPLATE.md","templateId":"t1","templateInstanceId":"i1",)"
          R"("templateMarkdown":""})" },
        { "a given null sync guard is written",
          [] { return Sync { .sync_guard = Json() }.build(); }, "template.dependencies.sync",
          R"({"dependencies":[],"syncGuard":null,"templateId":"t1","templateInstanceId":"i1"})" },
    });
}

TEST(TemplateFrames, DependencySyncRefusalsInOrder)
{
    // One byte over the limit. The rows capture it by reference and take views of it, so it has to
    // outlive the expect_refusals call.
    std::string const oversized(TEMPLATE_MARKDOWN_MAX_BYTES + 1, 'x');
    // A true retain_bindings is refused first among the copy rules, even beside a blank source.
    // Then a blank source gets its own message, and after that a missing flag or a source equal to
    // the template is an invalid copy: " t1" and "t1 " both trim to t1. A file name needs Markdown
    // beside it and must match exactly, without trimming or case folding, and the size is checked
    // before the name.
    expect_refusals({
        { "blank template id wins over oversized Markdown",
          [&] { return Sync { .template_id = " ", .template_markdown = oversized }.build(); },
          "template id must be a non-empty string" },
        { "absent instance id", [] { return Sync { .template_instance_id = nullopt }.build(); },
          "template instance id must be a non-empty string" },
        { "retain bindings true without a source", [] { return Sync { .retain_bindings = true }.build(); },
          "Independent copies cannot retain bindings" },
        { "retain bindings true with a source, even a blank one",
          [] { return Sync { .source_template_id = " ", .retain_bindings = true }.build(); },
          "Independent copies cannot retain bindings" },
        { "blank source before any independent-copy check",
          [] { return Sync { .source_template_id = "  " }.build(); }, "source template id must be a non-empty string" },
        { "source without the flag", [] { return Sync { .source_template_id = "t0" }.build(); },
          "Invalid independent template copy" },
        { "source equal to the template after trimming",
          [] { return Sync { .template_id = " t1", .source_template_id = "t1 ", .retain_bindings = false }.build(); },
          "Invalid independent template copy" },
        { "file name without Markdown", [] { return Sync { .template_filename = "TEMPLATE.md" }.build(); },
          "Invalid template filename" },
        { "lower-case file name",
          [] { return Sync { .template_markdown = "#", .template_filename = "template.md" }.build(); },
          "Invalid template filename" },
        { "padded file name",
          [] { return Sync { .template_markdown = "#", .template_filename = " TEMPLATE.md" }.build(); },
          "Invalid template filename" },
        { "other file name", [] { return Sync { .template_markdown = "#", .template_filename = "README.md" }.build(); },
          "Invalid template filename" },
        { "oversized Markdown before a bad file name",
          [&] { return Sync { .template_markdown = oversized, .template_filename = "x" }.build(); },
          "Template Markdown exceeds the size limit" },
    });
}

TEST(TemplateFrames, MarkdownLimitIsEightMebibytesCountedInBytes)
{
    // Pins the constant itself, 8 × 1024 × 1024, so that changing it fails here and not just in
    // the sizes below.
    ASSERT_EQ(TEMPLATE_MARKDOWN_MAX_BYTES, 8'388'608u);
    std::string const at_limit(8'388'608, 'a');
    // Exactly at the limit must pass, so the check has to be "greater than", not "greater or
    // equal".
    auto const accepted = Sync { .template_markdown = at_limit, .template_filename = "TEMPLATE.md" }.build();
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    // Confirms that the whole text reached the frame uncut; get_ref reads its size without copying
    // eight mebibytes.
    EXPECT_EQ(accepted->at("payload").at("params").at("templateMarkdown").get_ref<std::string const&>().size(),
              8'388'608u);

    std::string const one_more(8'388'609, 'a');
    // No file name is given, so the size is the one thing that can be refused.
    auto const refused = Sync { .template_markdown = one_more }.build();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Template Markdown exceeds the size limit");

    // 2,796,203 three-byte characters are 8,388,609 bytes, although far fewer characters.
    std::string three_byte;
    for (int i = 0; i < 2'796'203; ++i)
        three_byte += "\u20ac";
    // Guards the premise: the sum holds if the euro sign is encoded as three bytes, as in UTF-8. A
    // check that counted characters would see about a third of the limit and accept the text.
    ASSERT_EQ(three_byte.size(), 8'388'609u);
    auto const wide = Sync { .template_markdown = three_byte }.build();
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error(), "Template Markdown exceeds the size limit");
}

TEST(TemplateFrames, DependencyBindingsGet)
{
    expect_frames({
        { "identifiers trimmed, dependency ids unchanged and in order",
          [] {
              // Dependency ids are copied verbatim, including the padded and the empty one, while
              // the two template identifiers are trimmed.
              return build_template_dependency_bindings_get_frame(" t1 ", " i1 ", { " d2 ", "d1", "" }, COMMAND_ID);
          },
          "template.dependencies.bindings.get",
          R"({"dependencyIds":[" d2 ","d1",""],"templateId":"t1","templateInstanceId":"i1"})" },
        { "no template id, no dependency ids",
          [] { return build_template_dependency_bindings_get_frame(nullopt, "i1", {}, COMMAND_ID); },
          "template.dependencies.bindings.get", R"({"dependencyIds":[],"templateInstanceId":"i1"})" },
    });
    // The template id may be absent here but not blank: nullopt just omits the key, while " " or
    // "" is an error. The instance id is required either way and is checked second.
    expect_refusals({
        { "blank template id", [] { return build_template_dependency_bindings_get_frame(" ", "i1", {}, COMMAND_ID); },
          "template id must be a non-empty string" },
        { "blank template id before blank instance id",
          [] { return build_template_dependency_bindings_get_frame("", "", {}, COMMAND_ID); },
          "template id must be a non-empty string" },
        { "absent instance id",
          [] { return build_template_dependency_bindings_get_frame(nullopt, nullopt, { "d" }, COMMAND_ID); },
          "template instance id must be a non-empty string" },
    });
}

} // namespace
