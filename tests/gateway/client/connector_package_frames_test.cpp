/*
 * Tests the builders for the connector package commands: verify, import, build and publication
 * attach. Import and build each have a preview and a commit, and the commit takes a plan id as one
 * of its required texts. Required texts are trimmed and refused when blank, while objects are only
 * checked for being objects and are then copied unchanged. The instance reference follows the same
 * rule as in the other connector commands, except for the replacement reference of an import. As
 * only the first failed check is reported, many refusal rows pass several bad values to fix the
 * order.
 */
#include "gateway/client/connector_package_frames.h"

#include "frame_expectations.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace gateway_client;
using frame_expectations::COMMAND_ID;
using frame_expectations::expect_frames;
using frame_expectations::expect_refusals;
using std::nullopt;

// Shared by the frame and refusal tables as a reference that passes the rule, so a refusal in a
// row that uses it comes from another argument.
Json const PACKAGE_BINDING = Json::parse(R"({"kind":"binding","bindingId":"b1"})");

// Shortens the attach rows by fixing the values that seldom vary. The resource id comes last,
// after the replacement, because both have defaults and it is overridden less often; a row that
// changes it must therefore also pass a replacement.
std::expected<Json, std::string> attach(std::optional<std::string_view> client_operation_id, Json instance_ref,
                                        std::optional<std::uint64_t> installed_version_no,
                                        std::string_view publication_status,
                                        std::optional<std::string_view> replaces = nullopt,
                                        std::optional<std::string_view> resource_id = "res")
{
    // Revision, digest and release are padded on purpose, so each frame built through this helper
    // also shows that they are trimmed. A test of a bad revision, digest or release has to call
    // the builder directly.
    return build_connector_package_publication_attach_frame(client_operation_id, std::move(instance_ref), " rev ",
                                                            " sha ", resource_id, " rel ", installed_version_no,
                                                            publication_status, replaces, COMMAND_ID);
}

TEST(ConnectorPackageFrames, VerifyIsWrittenAsOneCompactLine)
{
    // A blank digest counts as not given, so the rule that exactly one source is needed is met by
    // the file reference alone, and the packageDigest key is absent from the result.
    auto const frame = build_connector_package_verify_frame("  file:1 ", "   ", COMMAND_ID);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->dump(),
              R"({"commandId":"cmd_test_42","id":"frame_cmd_test_42","payload":{"id":"cmd_test_42",)"
              R"("name":"connector.package.verify","params":{"sourceFileRef":"file:1"},"protocolVersion":"1"},)"
              R"("protocolVersion":"1","type":"command"})");
}

TEST(ConnectorPackageFrames, FramesOfEveryBuilder)
{
    // Each row has a label, a call, the command name and the expected params. Optional texts do
    // not share one treatment: a blank export reference is left out, and a padded one keeps its
    // blanks as "  out.zip ", while the replaced resource id is trimmed to "old". Trimming the
    // export reference before writing it would break the build commit row.
    expect_frames({
        { "verify by digest", [] { return build_connector_package_verify_frame(nullopt, " sha ", COMMAND_ID); },
          "connector.package.verify", R"({"packageDigest":"sha"})" },
        { "import preview: both trimmed",
          [] { return build_connector_package_import_preview_frame(" op1 ", " file:1 ", COMMAND_ID); },
          "connector.package.import.preview", R"({"clientOperationId":"op1","sourceFileRef":"file:1"})" },
        { "import commit: only the required values",
          [] {
              // The consent is required but may be an empty object, which is written as {}. The
              // three optional values are nullopt and leave no keys behind.
              return build_connector_package_import_commit_frame(" op ", " plan ", " sha ", Json::object(), nullopt,
                                                                 nullopt, nullopt, COMMAND_ID);
          },
          "connector.package.import.commit",
          R"({"clientOperationId":"op","consent":{},"expectedPackageDigest":"sha","importPlanId":"plan"})" },
        { "import commit: optionals unchanged, automaticUpdate false written, replacement not kind-checked",
          [] {
              // The replacement reference has a kind that the shared rule would refuse, yet it is
              // accepted, because this builder asks only for an object. Passing it through the
              // shared rule would change which frames can be built. An automaticUpdate of false is
              // a given value, so it is written.
              return build_connector_package_import_commit_frame(
                  "op", "plan", "sha", Json::parse(R"({"scopes":["a"]})"), Json::parse(R"({"set":{"k":null}})"),
                  Json::parse(R"({"kind":"Unknown"})"), false, COMMAND_ID);
          },
          "connector.package.import.commit",
          R"({"automaticUpdate":false,"clientOperationId":"op","consent":{"scopes":["a"]},)"
          R"("credentialOps":{"set":{"k":null}},"expectedPackageDigest":"sha","importPlanId":"plan",)"
          R"("replaceInstanceRef":{"kind":"Unknown"}})" },
        { "build preview: reference unchanged, draft written",
          [] {
              // The revision is trimmed to r7, but the name inside the draft keeps its blanks:
              // trimming applies to direct text arguments and not to members of an object.
              return build_connector_package_build_preview_frame(" op ", PACKAGE_BINDING, " r7 ",
                                                                 Json::parse(R"({"name":" N "})"), COMMAND_ID);
          },
          "connector.package.build.preview",
          R"({"clientOperationId":"op","expectedSourceRevision":"r7",)"
          R"("instanceRef":{"bindingId":"b1","kind":"binding"},"packageMetadataDraft":{"name":" N "}})" },
        { "build preview: no draft",
          [] { return build_connector_package_build_preview_frame("op", PACKAGE_BINDING, "r7", nullopt, COMMAND_ID); },
          "connector.package.build.preview",
          R"({"clientOperationId":"op","expectedSourceRevision":"r7",)"
          R"("instanceRef":{"bindingId":"b1","kind":"binding"}})" },
        { "build commit: padded export reference kept with its blanks",
          [] { return build_connector_package_build_commit_frame(" op", "plan ", " r ", "  out.zip ", COMMAND_ID); },
          "connector.package.build.commit",
          R"({"buildPlanId":"plan","clientOperationId":"op","expectedSourceRevision":"r",)"
          R"("exportFileRef":"  out.zip "})" },
        { "build commit: blank export reference left out",
          [] { return build_connector_package_build_commit_frame("op", "plan", "r", " \t ", COMMAND_ID); },
          "connector.package.build.commit",
          R"({"buildPlanId":"plan","clientOperationId":"op","expectedSourceRevision":"r"})" },
        { "attach: without version or replacement",
          [] { return attach(" op ", PACKAGE_BINDING, nullopt, "pending"); }, "connector.package.publication.attach",
          R"({"clientOperationId":"op","expectedSourceRevision":"rev",)"
          R"("instanceRef":{"bindingId":"b1","kind":"binding"},"packageDigest":"sha","publicationStatus":"pending",)"
          R"("releaseRef":"rel","resourceId":"res"})" },
        { "attach: version 7, published, replacement trimmed",
          [] { return attach("op", PACKAGE_BINDING, 7u, "published", " old "); }, "connector.package.publication.attach",
          R"({"clientOperationId":"op","expectedSourceRevision":"rev","installedVersionNo":7,)"
          R"("instanceRef":{"bindingId":"b1","kind":"binding"},"packageDigest":"sha","publicationStatus":"published",)"
          R"("releaseRef":"rel","replacesUnpublishedResourceId":"old","resourceId":"res"})" },
    });
}

TEST(ConnectorPackageFrames, InstanceRuleUnderBothPackageBuilders)
{
    // The error lacks the command name and starts with a space, so one row serves both builders
    // with their different names.
    struct Row {
        std::string label {};
        Json instance_ref {};
        std::string error {};
    };
    // A short selection of the shared rule's cases, one for each of its four messages. They are
    // enough to show that both package builders apply the rule; the finer cases are in the tests
    // of the other connector frames.
    std::initializer_list<Row> const rows = {
        { "array", Json::array(), " instanceRef must be an object" },
        { "kind spelt differently", Json::parse(R"({"kind":"Binding","bindingId":"b"})"),
          " instanceRef kind is not supported" },
        { "binding id empty", Json::parse(R"({"kind":"binding","bindingId":""})"),
          " bindingId must be a non-empty string" },
        { "read-only id missing", Json::parse(R"({"kind":"readonlySource"})"),
          " readonlySourceId must be a non-empty string" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.label);
        // The operation id and revision are valid and the draft is absent, so the reference is the
        // one argument that can be refused.
        auto const preview = build_connector_package_build_preview_frame("op", row.instance_ref, "r", nullopt,
                                                                         COMMAND_ID);
        ASSERT_FALSE(preview.has_value());
        EXPECT_EQ(preview.error(), "connector.package.build.preview" + row.error);
        // The reference is copied from the row again, so the preview call before it cannot have
        // emptied it by moving from its own copy.
        auto const attached = attach("op", row.instance_ref, nullopt, "pending");
        ASSERT_FALSE(attached.has_value());
        EXPECT_EQ(attached.error(), "connector.package.publication.attach" + row.error);
    }
}

TEST(ConnectorPackageFrames, EveryRefusalInCheckOrder)
{
    expect_refusals({
        { "verify: neither", [] { return build_connector_package_verify_frame(nullopt, nullopt, COMMAND_ID); },
          "connector.package.verify requires exactly one of sourceFileRef or packageDigest" },
        { "verify: both blank", [] { return build_connector_package_verify_frame(" ", "", COMMAND_ID); },
          "connector.package.verify requires exactly one of sourceFileRef or packageDigest" },
        { "verify: both", [] { return build_connector_package_verify_frame("f", "d", COMMAND_ID); },
          "connector.package.verify requires exactly one of sourceFileRef or packageDigest" },
        { "import preview: operation id first",
          [] { return build_connector_package_import_preview_frame(" ", nullopt, COMMAND_ID); },
          "connector.package.import.preview clientOperationId must be a non-empty string" },
        { "import preview: source",
          [] { return build_connector_package_import_preview_frame("op", "\u3000", COMMAND_ID); },
          "connector.package.import.preview sourceFileRef must be a non-empty string" },
        { "import commit: operation id",
          [] {
              // The consent is null in this row and in the next two, so they also show that the
              // three required texts are checked before the consent.
              return build_connector_package_import_commit_frame(nullopt, "p", "d", Json(), nullopt, nullopt, nullopt,
                                                                 COMMAND_ID);
          },
          "connector.package.import.commit clientOperationId must be a non-empty string" },
        { "import commit: plan",
          [] {
              // A blank plan id is refused although the digest is good, which places this check
              // between the operation id and the null consent.
              return build_connector_package_import_commit_frame("op", " ", "d", Json(), nullopt, nullopt, nullopt,
                                                                 COMMAND_ID);
          },
          "connector.package.import.commit importPlanId must be a non-empty string" },
        { "import commit: digest",
          [] {
              return build_connector_package_import_commit_frame("op", "p", "", Json(), nullopt, nullopt, nullopt,
                                                                 COMMAND_ID);
          },
          "connector.package.import.commit expectedPackageDigest must be a non-empty string" },
        { "import commit: null consent",
          [] {
              // The credential operations are a number and would fail too, so this row puts the
              // consent check ahead of them.
              return build_connector_package_import_commit_frame("op", "p", "d", Json(), Json(1), nullopt, nullopt,
                                                                 COMMAND_ID);
          },
          "connector.package.import.commit consent must be an object" },
        { "import commit: array credential operations",
          [] {
              // The consent is now valid, and the replacement is a number, so the credential
              // operations must be checked before the replacement reference.
              return build_connector_package_import_commit_frame("op", "p", "d", Json::object(), Json::array(),
                                                                 Json(1), nullopt, COMMAND_ID);
          },
          "connector.package.import.commit credentialOps must be an object" },
        { "import commit: string replacement instance",
          [] {
              // A bare binding id is not accepted as shorthand for a reference. Being an object is
              // the one demand made on this argument.
              return build_connector_package_import_commit_frame("op", "p", "d", Json::object(), nullopt,
                                                                 Json("b1"), true, COMMAND_ID);
          },
          "connector.package.import.commit replaceInstanceRef must be an object" },
        { "build preview: operation id before a bad reference",
          [] { return build_connector_package_build_preview_frame(" ", Json(), nullopt, Json(1), COMMAND_ID); },
          "connector.package.build.preview clientOperationId must be a non-empty string" },
        { "build preview: reference before revision",
          [] { return build_connector_package_build_preview_frame("op", Json("x"), nullopt, nullopt, COMMAND_ID); },
          "connector.package.build.preview instanceRef must be an object" },
        { "build preview: revision",
          [] { return build_connector_package_build_preview_frame("op", PACKAGE_BINDING, " ", nullopt, COMMAND_ID); },
          "connector.package.build.preview expectedSourceRevision must be a non-empty string" },
        { "build preview: draft not an object",
          [] { return build_connector_package_build_preview_frame("op", PACKAGE_BINDING, "r", Json("d"), COMMAND_ID); },
          "connector.package.build.preview packageMetadataDraft must be an object" },
        { "build commit: operation id",
          [] { return build_connector_package_build_commit_frame("", "p", "r", nullopt, COMMAND_ID); },
          "connector.package.build.commit clientOperationId must be a non-empty string" },
        { "build commit: plan",
          [] { return build_connector_package_build_commit_frame("op", nullopt, "r", nullopt, COMMAND_ID); },
          "connector.package.build.commit buildPlanId must be a non-empty string" },
        { "build commit: revision",
          [] { return build_connector_package_build_commit_frame("op", "p", "\n", "f", COMMAND_ID); },
          "connector.package.build.commit expectedSourceRevision must be a non-empty string" },
        { "attach: operation id before a bad reference", [] { return attach(" ", Json(), 0u, "x"); },
          "connector.package.publication.attach clientOperationId must be a non-empty string" },
        { "attach: revision",
          [] {
              // Calls the builder directly because attach always passes a usable revision. The
              // other arguments are valid, so this row tests the message and not the order.
              return build_connector_package_publication_attach_frame("op", PACKAGE_BINDING, " ", "d", "res", "rel", nullopt,
                                                                      "pending", nullopt, COMMAND_ID);
          },
          "connector.package.publication.attach expectedSourceRevision must be a non-empty string" },
        { "attach: digest",
          [] {
              // A missing digest gets the same message as a blank one would, since both count as
              // empty text.
              return build_connector_package_publication_attach_frame("op", PACKAGE_BINDING, "r", nullopt, "res", "rel",
                                                                      nullopt, "pending", nullopt, COMMAND_ID);
          },
          "connector.package.publication.attach packageDigest must be a non-empty string" },
        { "attach: resource", [] { return attach("op", PACKAGE_BINDING, 0u, "x", nullopt, "  "); },
          "connector.package.publication.attach resourceId must be a non-empty string" },
        { "attach: release",
          [] {
              // The release is the last of the required texts in the argument list. The resource
              // row above passes version 0, a bad status and a blank replacement together, which
              // shows that the resource id is checked before those three. Version 0 is then
              // reported ahead of a bad status. A blank replacement is refused, unlike the blank
              // export reference of a build commit, which is dropped.
              return build_connector_package_publication_attach_frame("op", PACKAGE_BINDING, "r", "d", "res", "", nullopt,
                                                                      "pending", nullopt, COMMAND_ID);
          },
          "connector.package.publication.attach releaseRef must be a non-empty string" },
        { "attach: version 0 before a bad status", [] { return attach("op", PACKAGE_BINDING, 0u, "x"); },
          "Invalid connector installed version number" },
        { "attach: capitalised status", [] { return attach("op", PACKAGE_BINDING, nullopt, "Published"); },
          "Invalid connector publication status" },
        { "attach: padded status", [] { return attach("op", PACKAGE_BINDING, 1u, " pending"); },
          "Invalid connector publication status" },
        { "attach: blank replacement is refused, not dropped",
          [] { return attach("op", PACKAGE_BINDING, nullopt, "pending", "   "); },
          "connector.package.publication.attach replacesUnpublishedResourceId must be a non-empty string" },
    });
}

} // namespace
