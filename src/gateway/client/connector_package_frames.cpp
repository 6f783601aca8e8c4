/*
 * Builds the frames that verify, import, build and publish connector packages. Each builder fills
 * one parameter object through small insert helpers, which either write a checked value or answer
 * an error text, and then hands it to build_untraced_command_frame. The first failing helper ends
 * the call and the partly filled object is dropped with it. Instance references go through the
 * same check as in the other connector frames. The order of the helper calls decides which error
 * is reported, but not the order of keys in the frame, because the object is sorted.
 */
#include "gateway/client/connector_package_frames.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/connector_frames.h"
#include "gateway/client/frame_params.h"
#include "support/str_cat.h"

namespace gateway_client {

// Each of these names serves as the frame's command name, and all but this one also as the prefix
// of the helpers' error texts, so one constant keeps the two alike.
static constexpr std::string_view VERIFY = "connector.package.verify";
static constexpr std::string_view IMPORT_PREVIEW = "connector.package.import.preview";
static constexpr std::string_view IMPORT_COMMIT = "connector.package.import.commit";
static constexpr std::string_view BUILD_PREVIEW = "connector.package.build.preview";
static constexpr std::string_view BUILD_COMMIT = "connector.package.build.commit";
static constexpr std::string_view PUBLICATION_ATTACH = "connector.package.publication.attach";

// Inserts the required text under `key`, trimmed, or answers "{command} {key} must be a non-empty string".
static std::expected<void, std::string> insert_required(Json& params, std::string_view command, std::string_view key,
                                                        std::optional<std::string_view> value)
{
    // The label joins command and key, so a blank plan identifier is reported as
    // "connector.package.build.commit buildPlanId must be a non-empty string".
    auto trimmed = normalize_required_string(str_cat(command, " ", key), value);
    if (!trimmed)
        return std::unexpected(std::move(trimmed.error()));
    params[std::string(key)] = std::move(*trimmed);
    return {};
}

// Inserts a given object under `key` unchanged; a given value of another type is refused with
// "{command} {key} must be an object".
static std::expected<void, std::string> insert_optional_object(Json& params, std::string_view command,
                                                               std::string_view key, std::optional<Json> value)
{
    // An absent value counts as success and leaves `params` untouched.
    if (!value)
        return {};
    // A given JSON null is a value and not an object, so it is refused; callers leave a field out
    // by passing no value at all.
    if (!value->is_object())
        return std::unexpected(str_cat(command, " ", key, " must be an object"));
    params[std::string(key)] = std::move(*value);
    return {};
}

// Applies the full kind and identifier rule of require_instance_ref and puts the command into its
// error text. `params` is changed only when the reference passes.
static std::expected<void, std::string> insert_instance_ref(Json& params, std::string_view command, Json value)
{
    auto reference = require_instance_ref(command, std::move(value));
    if (!reference)
        return std::unexpected(std::move(reference.error()));
    params["instanceRef"] = std::move(*reference);
    return {};
}

std::expected<Json, std::string> build_connector_package_verify_frame(std::optional<std::string_view> source_file_ref,
                                                                      std::optional<std::string_view> package_digest,
                                                                      std::string_view command_id)
{
    // Both are trimmed before they are counted, so a blank one is the same as a missing one:
    // source "  " with digest "d1" passes and gives {packageDigest: "d1"}.
    auto const source = trimmed_non_blank(source_file_ref);
    auto const digest = trimmed_non_blank(package_digest);
    // Equal presence means both or neither, and either case is refused with the same text.
    if (source.has_value() == digest.has_value())
        return std::unexpected(
            std::string("connector.package.verify requires exactly one of sourceFileRef or packageDigest"));
    Json params = Json::object();
    // Exactly one is set from here on, which is why the other branch may read `digest` without a
    // test.
    if (source)
        params["sourceFileRef"] = *source;
    else
        params["packageDigest"] = *digest;
    return build_untraced_command_frame(VERIFY, std::move(params), command_id);
}

std::expected<Json, std::string> build_connector_package_import_preview_frame(
    std::optional<std::string_view> client_operation_id, std::optional<std::string_view> source_file_ref,
    std::string_view command_id)
{
    Json params = Json::object();
    // The helper writes into `params` by reference, and `ok` carries only success or the error
    // text. When both inputs are blank, the operation identifier is the one reported.
    if (auto ok = insert_required(params, IMPORT_PREVIEW, "clientOperationId", client_operation_id); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_required(params, IMPORT_PREVIEW, "sourceFileRef", source_file_ref); !ok)
        return std::unexpected(std::move(ok.error()));
    return build_untraced_command_frame(IMPORT_PREVIEW, std::move(params), command_id);
}

std::expected<Json, std::string> build_connector_package_import_commit_frame(
    std::optional<std::string_view> client_operation_id, std::optional<std::string_view> import_plan_id,
    std::optional<std::string_view> expected_package_digest, Json consent, std::optional<Json> credential_ops,
    std::optional<Json> replace_instance_ref, std::optional<bool> automatic_update, std::string_view command_id)
{
    // The three required texts are checked before the objects, so a blank identifier is reported
    // ahead of a consent of the wrong type.
    Json params = Json::object();
    if (auto ok = insert_required(params, IMPORT_COMMIT, "clientOperationId", client_operation_id); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_required(params, IMPORT_COMMIT, "importPlanId", import_plan_id); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_required(params, IMPORT_COMMIT, "expectedPackageDigest", expected_package_digest); !ok)
        return std::unexpected(std::move(ok.error()));
    // Consent is required, so it is always a given value for the object check.
    if (auto ok = insert_optional_object(params, IMPORT_COMMIT, "consent", std::move(consent)); !ok)
        return std::unexpected(std::move(ok.error()));
    // Only the type is tested; the members of these operations go out as given.
    if (auto ok = insert_optional_object(params, IMPORT_COMMIT, "credentialOps", std::move(credential_ops)); !ok)
        return std::unexpected(std::move(ok.error()));
    // Unlike `instanceRef`, the replacement instance only has to be an object; the instance rule does not apply.
    if (auto ok = insert_optional_object(params, IMPORT_COMMIT, "replaceInstanceRef", std::move(replace_instance_ref));
        !ok)
        return std::unexpected(std::move(ok.error()));
    // Presence decides, not the value: an explicit false is written, and an absent choice leaves
    // the key out.
    if (automatic_update)
        params["automaticUpdate"] = *automatic_update;
    return build_untraced_command_frame(IMPORT_COMMIT, std::move(params), command_id);
}

std::expected<Json, std::string> build_connector_package_build_preview_frame(
    std::optional<std::string_view> client_operation_id, Json instance_ref,
    std::optional<std::string_view> expected_source_revision, std::optional<Json> package_metadata_draft,
    std::string_view command_id)
{
    Json params = Json::object();
    if (auto ok = insert_required(params, BUILD_PREVIEW, "clientOperationId", client_operation_id); !ok)
        return std::unexpected(std::move(ok.error()));
    // The reference is checked between the two required texts, so a bad reference is reported
    // ahead of a blank source revision.
    if (auto ok = insert_instance_ref(params, BUILD_PREVIEW, std::move(instance_ref)); !ok)
        return std::unexpected(std::move(ok.error()));
    // This revision is required and goes out trimmed, unlike the `expectedRevision` of the other
    // connector frames, which is optional and written unchanged.
    if (auto ok = insert_required(params, BUILD_PREVIEW, "expectedSourceRevision", expected_source_revision); !ok)
        return std::unexpected(std::move(ok.error()));
    // The draft may be left out, but a given one must be an object.
    if (auto ok =
            insert_optional_object(params, BUILD_PREVIEW, "packageMetadataDraft", std::move(package_metadata_draft));
        !ok)
        return std::unexpected(std::move(ok.error()));
    return build_untraced_command_frame(BUILD_PREVIEW, std::move(params), command_id);
}

// Takes no instance reference: `buildPlanId` and the expected source revision stand in the
// parameters instead.
std::expected<Json, std::string> build_connector_package_build_commit_frame(
    std::optional<std::string_view> client_operation_id, std::optional<std::string_view> build_plan_id,
    std::optional<std::string_view> expected_source_revision, std::optional<std::string_view> export_file_ref,
    std::string_view command_id)
{
    Json params = Json::object();
    if (auto ok = insert_required(params, BUILD_COMMIT, "clientOperationId", client_operation_id); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_required(params, BUILD_COMMIT, "buildPlanId", build_plan_id); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_required(params, BUILD_COMMIT, "expectedSourceRevision", expected_source_revision); !ok)
        return std::unexpected(std::move(ok.error()));
    // The export reference travels untrimmed; a blank one means none.
    if (trimmed_non_blank(export_file_ref))
        params["exportFileRef"] = *export_file_ref;
    return build_untraced_command_frame(BUILD_COMMIT, std::move(params), command_id);
}

// Matches whole words exactly, so "Published" and an empty status are both refused.
static bool is_publication_status(std::string_view status)
{
    return status == "pending" || status == "published";
}

// The inputs are checked in the order of the parameter list, so a bad status is reported only when
// everything before it has passed.
std::expected<Json, std::string> build_connector_package_publication_attach_frame(
    std::optional<std::string_view> client_operation_id, Json instance_ref,
    std::optional<std::string_view> expected_source_revision, std::optional<std::string_view> package_digest,
    std::optional<std::string_view> resource_id, std::optional<std::string_view> release_ref,
    std::optional<std::uint64_t> installed_version_no, std::string_view publication_status,
    std::optional<std::string_view> replaces_unpublished_resource_id, std::string_view command_id)
{
    Json params = Json::object();
    if (auto ok = insert_required(params, PUBLICATION_ATTACH, "clientOperationId", client_operation_id); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_instance_ref(params, PUBLICATION_ATTACH, std::move(instance_ref)); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_required(params, PUBLICATION_ATTACH, "expectedSourceRevision", expected_source_revision);
        !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_required(params, PUBLICATION_ATTACH, "packageDigest", package_digest); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_required(params, PUBLICATION_ATTACH, "resourceId", resource_id); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_required(params, PUBLICATION_ATTACH, "releaseRef", release_ref); !ok)
        return std::unexpected(std::move(ok.error()));
    // The version number is optional, but a given one must be at least 1: 0 is refused, 1 is the
    // smallest written, and there is no upper limit here.
    if (installed_version_no) {
        if (*installed_version_no < 1)
            return std::unexpected(std::string("Invalid connector installed version number"));
        params["installedVersionNo"] = *installed_version_no;
    }
    // The status is a plain argument, not an optional, so the key is present in every frame this
    // builds. Its error text, like that of the version number, does not name the command.
    if (!is_publication_status(publication_status))
        return std::unexpected(std::string("Invalid connector publication status"));
    params["publicationStatus"] = publication_status;
    // A given but blank identifier is an error here, whereas a blank `exportFileRef` in the build
    // commit simply counts as none. Callers that replace nothing must pass no value.
    if (replaces_unpublished_resource_id) {
        if (auto ok = insert_required(params, PUBLICATION_ATTACH, "replacesUnpublishedResourceId",
                                      replaces_unpublished_resource_id);
            !ok)
            return std::unexpected(std::move(ok.error()));
    }
    return build_untraced_command_frame(PUBLICATION_ATTACH, std::move(params), command_id);
}

} // namespace gateway_client
