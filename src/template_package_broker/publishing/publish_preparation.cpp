/*
 * Turns a local template folder into a hashed archive ready for upload, then serves that archive
 * in ranges. A preparation checks the id, the folder and the dependency manifest before it makes a
 * work folder, builds and measures the archive there, and enters the result in the broker's shared
 * map only once it is complete. A chunk request finds that entry by its reference and checks its
 * range against the size recorded there, so the archive must stay unchanged after preparation.
 * Failures travel up as code strings, which the command body turns into a command failure.
 */
#include "template_package_broker/publishing/publish_preparation.h"

#include "core/bridge/command_context.h"
#include "core/bridge/command_error.h"
#include "core/context/app_identity.h"
#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/work_folders.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/building/local_prepare.h"
#include "template_package_broker/building/package_builder.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/foundation/regular_file_reads.h"

#include <algorithm>
#include <array>
#include <limits>
#include <sys/stat.h>

namespace template_package_broker {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t PUBLISH_MANIFEST_LIMIT = 1'048'576;
// The build writes under this name and the map entry's path is put together from it again, so both
// must use this constant or chunk reads would look for a file that isn't there.
constexpr std::string_view PUBLISH_ARCHIVE_NAME = "template-package-v2.zip";

std::unexpected<std::string> publish_error(std::string_view code) { return std::unexpected(std::string(code)); }

// Compares by subtraction, which cannot overflow: with b = 10 and a five below the maximum, a
// exceeds maximum - 10 and the maximum is returned. A wrapped sum would be a tiny expiry time, and
// the package would count as expired at once.
std::uint64_t publish_saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Leaves whatever it made in `folder` when it fails; the caller removes the folder as a whole.
std::expected<PreparedTemplatePackageUpload, std::string> build_prepared_upload(PublishPorts const& ports,
    fs::path const& template_dir, file_system::HeldFolder const& folder, std::string const& upload_ref,
    std::string_view source_template_id, std::uint64_t started_at)
{
    std::string const archive_name(PUBLISH_ARCHIVE_NAME);
    auto const built = build_v2_archive({ .template_dir = template_dir,
        .archive_folder = folder,
        .archive_name = archive_name,
        .work_folder = folder,
        .export_time = started_at,
        .app_version = ports.app_version,
        .source_local_template_id = std::string(source_template_id),
        .connector_verifier = ports.connector_verifier,
        .skill_verifier = ports.skill_verifier });
    if (!built)
        return std::unexpected(built.error());
    // Mode, size and digest all go through this one handle, so they describe the same file even if
    // the name comes to point elsewhere in between.
    auto const archive = folder.open_file(archive_name, file_system::Access::Read);
    if (!archive)
        return publish_error(STAGE_FAILED);
    // NB: The package holds the user's template as it will be published; until then it is the user's alone.
    if (!file_system::set_mode(*archive, 0600))
        return publish_error(STAGE_FAILED);
    auto const info = file_system::handle_info(*archive);
    if (!info)
        return publish_error(STAGE_FAILED);
    auto const size = info->size;
    // Tested before hashing, so an oversized archive costs no digest; one of exactly the limit
    // passes.
    if (size > MAX_PUBLISH_ARCHIVE_BYTES)
        return publish_error(COMPRESSED_SIZE_EXCEEDED);
    auto sha256 = sha256_file(*archive);
    if (!sha256)
        return std::unexpected(sha256.error());
    return PreparedTemplatePackageUpload { .upload_ref = upload_ref,
        .file_name = package::package_path::sanitize_template_id(source_template_id) + ".zip",
        .size_bytes = size,
        .sha256 = std::move(*sha256),
        .package_digest = built->package_digest,
        .dependency_manifest_digest = built->dependency_manifest_digest };
}

CommandResult prepare_publish_body(CommandContext& context)
{
    auto verifiers = native_verifiers(context.app());
    auto const home = broker_app_home_dir();
    PublishPorts const ports { .connector_verifier = std::move(verifiers.connector),
        .skill_verifier = skill_verifier_with_proofs(std::move(verifiers.skill), nullptr),
        .now_ms = [] { return now_ms(); },
        .broker_folder = home ? *home / "template-package-broker" : fs::path(),
        .app_version = std::string(app_context::VERSION) };
    auto prepared = prepare_publish_v2(
        ports, context.state<TemplatePackageBrokerState>(), context.get<std::string>("sourceTemplateId"));
    if (!prepared)
        return command_failure(std::move(prepared.error()));
    // Two layers: an error was handled above, while an empty optional is a valid answer (no
    // manifest to publish) and becomes JSON null.
    if (!*prepared)
        return OrderedJson(nullptr);
    return to_json(**prepared);
}

} // namespace

std::expected<bool, std::string> has_publishable_v2_manifest(fs::path const& template_dir)
{
    auto const path = template_dir / "template-dependencies.json";
    std::error_code error;
    // Anything but a regular file, a folder of that name for instance, counts as no manifest
    // rather than a bad one.
    if (!fs::is_regular_file(path, error))
        return false;
    auto const bytes = read_regular_no_follow(path, PUBLISH_MANIFEST_LIMIT);
    if (!bytes)
        return publish_error(MANIFEST_INVALID);
    auto const manifest = read_dependency_manifest(*bytes);
    if (!manifest || manifest->schema_version != 1)
        return publish_error(MANIFEST_INVALID);
    return true;
}

std::expected<std::optional<PreparedTemplatePackageUpload>, std::string> prepare_publish_v2(
    PublishPorts const& ports, TemplatePackageBrokerState& broker, std::string_view source_template_id)
{
    // The id becomes a path component below, so it is checked before it is joined to the root.
    if (!package::package_path::valid_template_directory_id(source_template_id))
        return publish_error(PATH_INVALID);
    auto const root = current_template_root();
    if (!root)
        return std::unexpected(root.error());
    auto const template_dir = *root / source_template_id;
    if (auto clear = ensure_no_authoring_transaction(template_dir); !clear)
        return std::unexpected(clear.error());
    std::error_code error;
    if (!fs::is_directory(template_dir, error))
        return publish_error("template.package.ref_invalid");
    auto const publishable = has_publishable_v2_manifest(template_dir);
    if (!publishable)
        return std::unexpected(publishable.error());
    if (!*publishable)
        return std::nullopt;

    // One clock reading serves the cleanup, the export time and the expiry, so the lifetime runs
    // from the start of the build: a build of two minutes leaves 28 of the 30.
    auto const started_at = ports.now_ms ? ports.now_ms() : now_ms();
    cleanup_expired_managed(broker, started_at);
    auto const upload_ref = opaque_ref("publish");
    if (ports.broker_folder.empty())
        return publish_error(STAGE_FAILED);
    // Private whatever the umask: the reference is fresh, so the folder is new.
    auto const made = make_owned_work_folder(ports.broker_folder / "publish" / upload_ref);
    if (!made)
        return publish_error(STAGE_FAILED);
    auto upload = build_prepared_upload(ports, template_dir, made->folder, upload_ref, source_template_id, started_at);
    if (upload) {
        // Inserted only after the build, so no reader can find a reference whose archive is
        // unfinished, and the lock is not held while building.
        auto const inserted = broker.prepared_uploads.with_locked([&](auto& uploads) {
            uploads[upload_ref] = PreparedPublishPackage { .archive_path = made->entry.path() / PUBLISH_ARCHIVE_NAME,
                .upload = *upload,
                .expires_at_ms = publish_saturating_add(started_at, PREPARED_PUBLISH_LIFETIME_MS) };
            return true;
        });
        // Without a map entry no request could reach the archive, so this becomes a failure and
        // the folder is removed below.
        if (!inserted)
            upload = publish_error(STAGE_FAILED);
    }
    if (!upload)
        remove_owned_work_entry(made->entry);
    sweep_work_folders(&broker);
    if (!upload)
        return std::unexpected(upload.error());
    return std::optional<PreparedTemplatePackageUpload>(std::move(*upload));
}

std::expected<HashedChunk, std::string> read_prepared_publish_chunk(TemplatePackageBrokerState& broker,
    std::string_view upload_ref, std::uint64_t offset, std::uint64_t length, std::uint64_t now)
{
    auto const ref_invalid = publish_error("template.package.ref_invalid");
    if (length == 0 || length > MAX_PUBLISH_CHUNK_BYTES
        || upload_ref.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos)
        return ref_invalid;
    // The entry is copied out, so the lock is free again before the file is read. The outer
    // optional is empty when the lock failed, the inner one when the reference is unknown.
    auto const found = broker.prepared_uploads.with_locked([&](auto& uploads) -> std::optional<PreparedPublishPackage> {
        auto const at = uploads.find(std::string(upload_ref));
        if (at == uploads.end())
            return std::nullopt;
        return at->second;
    });
    if (!found)
        return publish_error(STAGE_FAILED);
    if (!*found)
        return ref_invalid;
    auto const& entry = **found;
    // The expiry moment itself still serves: an entry expiring at 1000 is read at 1000 and refused
    // at 1001.
    if (now != 0 && entry.expires_at_ms < now)
        return publish_error("template.package.ref_expired");
    // The first test keeps the sum from wrapping, which could make a huge offset look in range.
    // With 100 bytes, offset 90 and length 10 pass and length 11 is refused, so the last chunk
    // must be asked for with its exact length.
    if (offset > std::numeric_limits<std::uint64_t>::max() - length || offset + length > entry.upload.size_bytes)
        return ref_invalid;
    auto chunk = broker.publish_chunk_read_ahead.read(upload_ref, entry.archive_path, entry.upload.size_bytes, offset, length);
    if (!chunk)
        return ref_invalid;
    return std::move(*chunk);
}

CommandBindings publish_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding { .name = "template_package_broker_prepare_publish_v2", .body = prepare_publish_body },
    };
    return BINDINGS;
}

} // namespace template_package_broker
