// The portable part of a template tree and the files that mark a local template: the copy that keeps only what
// may leave the machine or seed a new template (TEMPLATE.md, WORKFLOW.md, manifest.json,
// template-dependencies.json, attachments/ and dependencies/, retired attachments dropped, lineage stripped), the
// plain tree copy of staged installs, the check of the marketplace metadata kept in template-local-metadata.json,
// and the instance descriptor template-instance.json.
// Blocking file work on the caller's worker, which shares the folders out to a few threads of the call's own
// (tree_copy_walk.h), honouring its cancellation scope (execution_cancel.h) before each listing, each entry and
// each copied chunk. Links are refused wherever a listing meets them, never followed. A failed copy leaves what
// it wrote; callers work in scratch folders and remove them. Errors are the broker's texts (package_errors.h);
// of several, the one met first in listing order.
#pragma once

#include "file_system/held_folder.h"
#include "support/json.h"
#include "template_package_broker/installed/template_lineage.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace template_package_broker {

inline constexpr std::string_view INSTANCE_DESCRIPTOR_FILE = "template-instance.json";
inline constexpr std::string_view LOCAL_METADATA_FILE = "template-local-metadata.json";
inline constexpr std::uint64_t MAX_LOCAL_METADATA_BYTES = 1'048'576;

// How the plain files reach the destination. Move is for a source that is scratch space about to be removed: each
// regular file other than the two markdown texts is renamed into place (the source loses it) and copied only when
// the file system refuses the rename; nothing is flushed either way, so the caller flushes the destination.
enum class PortableTransfer {
    Copy,
    Move,
};

// What the destination is. Kept: each folder made is flushed into its parent as it is made. Scratch: a private tree
// that goes once something built from it is flushed (a package folder), whose folders are never flushed.
enum class PortableDestination {
    Kept,
    Scratch,
};

// Copies the portable entries of `source` below `destination` (created only as the entries need it), reading the
// retired attachment set of `source` first. `tree_path` is where `source` sits in its template tree; callers pass
// the empty path. Errors: those of retired_attachment_set and copy_portable_template_content_filtered.
[[nodiscard]] std::expected<void, std::string> copy_portable_template_content(std::filesystem::path const& source,
    std::filesystem::path const& destination, std::filesystem::path const& tree_path = {},
    PortableTransfer transfer = PortableTransfer::Copy, PortableDestination kind = PortableDestination::Kept);

// The same into the held folder `destination`, reached by its descriptor: a link swapped in for it, or for a folder
// above it, redirects nothing.
[[nodiscard]] std::expected<void, std::string> copy_portable_template_content_into(std::filesystem::path const& source,
    file_system::HeldFolder const& destination, PortableTransfer transfer = PortableTransfer::Copy,
    PortableDestination kind = PortableDestination::Kept);

// The walk itself: copies the portable entries of `folder` (at `tree_path` in the tree) below
// `destination_root`, skipping retired files. "template.package.symlink_forbidden" for a link in a listed folder,
// portable or not; "template.package.path_invalid" for a name that is not UTF-8 or a retired path naming a
// folder; the package-path errors (depth 16); "template.package.stage_failed" for a listing, read, folder or write
// that fails; copy_file's errors; "template.package.cancelled".
[[nodiscard]] std::expected<void, std::string> copy_portable_template_content_filtered(
    std::filesystem::path const& folder, std::filesystem::path const& destination_root,
    std::filesystem::path const& tree_path, RetiredAttachmentSet const& retired);

// Copies every entry of `source` below `destination` (created with its parents). "template.package.symlink_forbidden"
// for a link, "template.package.stage_failed", copy_file's errors, "template.package.cancelled".
[[nodiscard]] std::expected<void, std::string> copy_tree(
    std::filesystem::path const& source, std::filesystem::path const& destination);
// The same into the held folder `destination`, reached by its descriptor.
[[nodiscard]] std::expected<void, std::string> copy_tree_into(
    std::filesystem::path const& source, file_system::HeldFolder const& destination);

// The marketplace metadata object: only its known keys, each null or of its type, at most 1 MiB as compact JSON.
// "template.package.manifest_invalid" (not an object, an unknown key, a wrong type, text that is not UTF-8),
// "template.package.file_too_large".
[[nodiscard]] std::expected<void, std::string> validate_local_metadata(Json const& value);

// template-instance.json: the three keys in this order, whichever writer made it.
struct LocalTemplateInstanceDescriptor {
    std::uint8_t schema_version = 1;
    std::string template_instance_id; // "tinst_" + 32 lower-case hexadecimal digits
    std::uint64_t created_at = 0;     // Unix milliseconds (now_ms)

    // {"schema_version":1,"template_instance_id":"...","created_at":N}
    [[nodiscard]] std::string compact_json() const;
    // The same keys, one per line, two-space indentation, ": " after each key, no final line break.
    [[nodiscard]] std::string pretty_json() const;
    // Writes pretty_json() as `template_dir`/template-instance.json, replacing it atomically (temporary sibling,
    // flush, rename, folder flush). "template.package.stage_failed" on any failure; the old file stays then.
    [[nodiscard]] std::expected<void, std::string> write(std::filesystem::path const& template_dir) const;
};

// The save-as answer: {"templateId":"...","templateInstanceId":"..."}.
struct LocalTemplateInstance {
    std::string template_id;
    std::string template_instance_id;

    [[nodiscard]] std::string compact_json() const;
};

} // namespace template_package_broker
