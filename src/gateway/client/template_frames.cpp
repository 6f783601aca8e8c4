/*
 * Builds the frames for template snapshots, for syncing template dependencies and for reading
 * their bindings. Here checking and filling go hand in hand: each step either writes its key or
 * returns a refusal, and the partly filled params are then dropped with the function. The order of
 * steps therefore matters, both for which refusal is reported and because a later check reads the
 * template id written by an earlier one. The finished params go to build_untraced_command_frame,
 * so no trace id is passed.
 */
#include "gateway/client/template_frames.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"

namespace gateway_client {

// Inserts the required text under `key`, trimmed, or answers its refusal.
static std::expected<void, std::string> insert_required_string(Json& params, std::string_view key,
                                                               std::string_view label,
                                                               std::optional<std::string_view> value)
{
    // The label is separate from the key, so the refusal can use a wording such as "template id"
    // while the frame carries "templateId".
    auto trimmed = normalize_required_string(label, value);
    if (!trimmed)
        return std::unexpected(std::move(trimmed.error()));
    params[std::string(key)] = std::move(*trimmed);
    return {};
}

std::expected<Json, std::string> build_template_snapshot_prepare_frame(
    std::optional<std::string_view> snapshot_prepare_id, std::optional<std::string_view> managed_package_ref,
    std::optional<std::string_view> expected_content_digest, std::string_view command_id)
{
    Json params = Json::object();
    // `ok` holds no value on success, only the fact that the key was written. All three texts are
    // required, and the first bad one ends the build.
    if (auto ok = insert_required_string(params, "snapshotPrepareId", "template snapshotPrepareId",
                                         snapshot_prepare_id);
        !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_required_string(params, "managedPackageRef", "template managedPackageRef",
                                         managed_package_ref);
        !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_required_string(params, "expectedContentDigest", "template expectedContentDigest",
                                         expected_content_digest);
        !ok)
        return std::unexpected(std::move(ok.error()));
    return build_untraced_command_frame("template.snapshot.prepare", std::move(params), command_id);
}

// An independent copy names the template it came from; it must drop the source's bindings (the flag given as false)
// and must not name itself.
static std::expected<void, std::string> insert_source_template(Json& params,
                                                               std::optional<std::string_view> source_template_id,
                                                               std::optional<bool> retain_bindings)
{
    // Only an absent source skips the check. One that is given must pass as required text, so it
    // is not silently ignored.
    if (!source_template_id)
        return {};
    auto source = normalize_required_string("source template id", source_template_id);
    if (!source)
        return std::unexpected(std::move(source.error()));
    // Needs "templateId" to be in `params` already, since at() throws on a missing key. Only the
    // presence of the flag is tested, because the caller has refused true before calling. Both ids
    // are compared trimmed: with template "t1", a source of " t1 " is refused as a copy of itself.
    if (!retain_bindings || params.at("templateId") == *source)
        return std::unexpected(std::string("Invalid independent template copy"));
    params["sourceTemplateId"] = std::move(*source);
    return {};
}

// Compared exactly and untrimmed, so "template.md" or a name with a leading space does not match.
static bool is_template_filename(std::string_view name)
{
    return name == "TEMPLATE.md" || name == "WORKFLOW.md";
}

std::expected<Json, std::string> build_template_dependencies_sync_frame(
    std::optional<std::string_view> template_id, std::optional<std::string_view> template_instance_id,
    std::vector<Json> dependencies, std::optional<std::string_view> template_markdown,
    std::optional<std::string_view> template_filename, std::optional<std::string_view> source_template_id,
    std::optional<bool> retain_bindings, std::optional<Json> sync_guard,
    std::optional<std::string_view> expected_authoring_content_digest, std::string_view command_id)
{
    Json params = Json::object();
    if (auto ok = insert_required_string(params, "templateId", "template id", template_id); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = insert_required_string(params, "templateInstanceId", "template instance id", template_instance_id);
        !ok)
        return std::unexpected(std::move(ok.error()));
    params["dependencies"] = Json(std::move(dependencies));
    // Comparing the optional with true holds only for a flag that is given and true; an absent
    // flag goes on. This must stay ahead of the source template check, which relies on it.
    if (retain_bindings == true)
        return std::unexpected(std::string("Independent copies cannot retain bindings"));
    // A flag still present here can only be false, so the literal is written.
    if (retain_bindings)
        params["retainBindings"] = false;
    if (auto ok = insert_source_template(params, source_template_id, retain_bindings); !ok)
        return std::unexpected(std::move(ok.error()));
    if (template_markdown) {
        // The limit counts bytes, not characters, and text of exactly the limit passes. The text
        // is sent untrimmed, so blank Markdown is kept as it is.
        if (template_markdown->size() > TEMPLATE_MARKDOWN_MAX_BYTES)
            return std::unexpected(std::string("Template Markdown exceeds the size limit"));
        params["templateMarkdown"] = *template_markdown;
    }
    if (template_filename) {
        // A filename makes sense only with the Markdown it names, so a valid name without Markdown
        // is refused with the same text as an unknown name.
        if (!is_template_filename(*template_filename) || !template_markdown)
            return std::unexpected(std::string("Invalid template filename"));
        params["templateFilename"] = *template_filename;
    }
    if (sync_guard)
        params["syncGuard"] = std::move(*sync_guard);
    // Optional here and written as given, without the trimming and required check that the digest
    // gets in the snapshot frame.
    if (expected_authoring_content_digest)
        params["expectedAuthoringContentDigest"] = *expected_authoring_content_digest;
    return build_untraced_command_frame("template.dependencies.sync", std::move(params), command_id);
}

std::expected<Json, std::string> build_template_dependency_bindings_get_frame(
    std::optional<std::string_view> template_id, std::optional<std::string_view> template_instance_id,
    std::vector<std::string> const& dependency_ids, std::string_view command_id)
{
    Json params = Json::object();
    // The template id may be left out, but one that is given goes through the same check as in the
    // sync frame, so a bad id is refused rather than dropped.
    if (template_id) {
        if (auto ok = insert_required_string(params, "templateId", "template id", template_id); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = insert_required_string(params, "templateInstanceId", "template instance id", template_instance_id);
        !ok)
        return std::unexpected(std::move(ok.error()));
    // The ids are copied in order without any check, and an empty list is sent as [].
    params["dependencyIds"] = Json(dependency_ids);
    return build_untraced_command_frame("template.dependencies.bindings.get", std::move(params), command_id);
}

} // namespace gateway_client
