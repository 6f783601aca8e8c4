#include "template_package_broker/building/package_builder.h"

#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/worker_threads.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/package/neighbours.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_files.h"
#include "template_package_broker/building/package_zip.h"
#include "template_package_broker/installed/portable_content.h"
#include "template_package_broker/skills/skill_capacity.h"
#include "template_package_broker/skills/skill_tree.h"
#include "template_package_broker/skills/skill_verification.h"

#include <algorithm>
#include <sys/stat.h>

namespace template_package_broker {

namespace fs = std::filesystem;

static bool is_regular_package_file(file_system::HeldFolder const& package, std::string const& name)
{
    auto const info = package.entry_info(name);
    return info && info->kind == file_system::EntryKind::RegularFile;
}

// NB: A file the build adds is made new: a name that something already holds (a FIFO, a link, a file) is an
// error, so nothing planted in the work folder is ever opened, followed or waited on.
static std::expected<void, std::string> write_package_folder_file(
    file_system::HeldFolder const& package, std::string const& name, std::string_view bytes)
{
    auto file = package.create_file(name, 0600);
    if (!file || !file_system::write_all(*file, bytes))
        return package_error(STAGE_FAILED);
    return {};
}

static std::expected<void, std::string> no_maintenance_or_authoring(
    fs::path const& template_dir, MaintenanceCheck const& maintenance_check)
{
    if (auto free = maintenance_check(template_dir); !free)
        return free;
    return ensure_no_authoring_transaction(template_dir);
}

// TEMPLATE.md from a lone WORKFLOW.md, then the default dependency manifest where there is none.
static std::expected<void, std::string> complete_package_folder(file_system::HeldFolder const& package)
{
    std::string const template_md = "TEMPLATE.md";
    if (!is_regular_package_file(package, template_md) && is_regular_package_file(package, "WORKFLOW.md")) {
        if (!package.rename("WORKFLOW.md", package, template_md, file_system::Replace::Never))
            return package_error(STAGE_FAILED);
    }
    if (!is_regular_package_file(package, template_md))
        return package_error(MANIFEST_INVALID);
    std::string const dependencies(DEPENDENCY_MANIFEST_NAME);
    if (!is_regular_package_file(package, dependencies))
        return write_package_folder_file(package, dependencies, DEFAULT_DEPENDENCY_MANIFEST);
    return {};
}

static std::expected<void, std::string> check_package_skill_dependencies(fs::path const& package, SkillProofs const* existing_skills)
{
    auto const bytes = foundation::execution_cancel::read_file(package / DEPENDENCY_MANIFEST_NAME);
    if (!bytes)
        return package_error(MANIFEST_INVALID);
    auto const manifest = read_dependency_manifest(*bytes);
    if (!manifest)
        return package_error(MANIFEST_INVALID);
    for (auto const& dependency : manifest->dependencies) {
        if (dependency.kind != "skill")
            continue;
        if (!valid_dependency_id(dependency.id, "skill"))
            return package_error(MANIFEST_INVALID);
        auto const skill_dir = package / "dependencies" / dependency.id;
        auto const known = existing_skill_digest(skill_dir, existing_skills);
        if (auto valid = validate_native_skill_tree_preserving(skill_dir, known); !valid)
            return std::unexpected(skills::capacity::with_skill_name(std::move(valid.error()), dependency.display_name));
    }
    return {};
}

std::expected<std::string, std::string> package_manifest_text(TemplatePackageManifestV2 const& manifest)
{
    OrderedJson object = OrderedJson::object();
    object["format_version"] = manifest.format_version;
    object["exported_at"] = manifest.exported_at;
    if (manifest.app_version)
        object["app_version"] = *manifest.app_version;
    if (manifest.source_local_template_id)
        object["source_local_template_id"] = *manifest.source_local_template_id;
    if (manifest.source_enterprise_template_id)
        object["source_enterprise_template_id"] = *manifest.source_enterprise_template_id;
    object["template_dependencies_manifest"] = manifest.template_dependencies_manifest;
    object["dependency_layout_version"] = manifest.dependency_layout_version;
    OrderedJson files = OrderedJson::array();
    for (auto const& file : manifest.files)
        files.push_back(package_file_json(file));
    object["files"] = std::move(files);
    object["package_digest"] = manifest.package_digest;
    try {
        return object.dump(2);
    } catch (nlohmann::json::exception const&) {
        // NB: The edge of the JSON library: a text that is not UTF-8 cannot be serialised.
        return package_error(MANIFEST_INVALID);
    }
}

// Steps after the checks: records, digest, manifest.json. The sorted records and the digest come back.
static std::expected<TemplatePackageManifestV2, std::string> seal_package_folder(file_system::HeldFolder const& held_package,
    fs::path const& package, std::uint64_t export_time, std::optional<std::string> const& app_version,
    std::optional<std::string> const& source_local_template_id)
{
    std::string const manifest_name(PACKAGE_MANIFEST_NAME);
    (void)held_package.remove_file(manifest_name); // a copied manifest is simply replaced below
    TemplatePackageManifestV2 manifest;
    manifest.exported_at = export_time;
    manifest.app_version = app_version;
    manifest.source_local_template_id = source_local_template_id;
    manifest.template_dependencies_manifest = std::string(DEPENDENCY_MANIFEST_NAME);
    manifest.dependency_layout_version = 1;
    if (auto collected = collect_package_files_inner(package, package, manifest.files, ImportRecordHashing::Unbounded);
        !collected)
        return std::unexpected(std::move(collected.error()));
    std::sort(manifest.files.begin(), manifest.files.end(), [](auto const& a, auto const& b) { return a.path < b.path; });
    if (manifest.files.size() > MAX_BUILT_PACKAGE_FILES)
        return package_error(FILE_COUNT_EXCEEDED);
    auto digest = canonical_package_digest(manifest.files, manifest.dependency_layout_version);
    if (!digest)
        return std::unexpected(std::move(digest.error()));
    manifest.package_digest = std::move(*digest);
    auto const text = package_manifest_text(manifest);
    if (!text)
        return std::unexpected(text.error());
    if (text->size() > MAX_MANIFEST_BYTES)
        return std::unexpected(std::string(MANIFEST_SIZE_EXCEEDED) + ":" + std::to_string(text->size()) + ":"
            + std::to_string(MAX_MANIFEST_BYTES));
    if (auto written = write_package_folder_file(held_package, manifest_name, *text); !written)
        return std::unexpected(written.error());
    return manifest;
}

static std::expected<void, std::string> clear_package_archive_path(
    file_system::HeldFolder const& folder, std::string const& archive)
{
    auto const info = folder.entry_info(archive);
    if (info && info->kind == file_system::EntryKind::Missing)
        return {};
    if (!info || info->kind == file_system::EntryKind::Directory || !folder.remove_file(archive))
        return package_error(STAGE_FAILED);
    return {};
}

std::expected<VerifiedPackage, std::string> build_v2_archive(PackageBuild const& options)
{
    if (auto free = no_maintenance_or_authoring(options.template_dir, options.maintenance_check); !free)
        return std::unexpected(std::move(free.error()));
    std::string const build_name = "build";
    // Leftovers of an earlier build; a real obstacle fails the make below.
    (void)options.work_folder.remove_tree(build_name);
    // NB: The package folder is scratch, removed with the work folder: only the archive built from it is flushed, so
    // neither it nor the folders of its copy are.
    auto const build = options.work_folder.make_folder(build_name, S_IRWXU);
    if (!build)
        return package_error(STAGE_FAILED);
    auto const package = build->make_folder("package", S_IRWXU);
    if (!package)
        return package_error(STAGE_FAILED);
    // NB: The skill check and the manifest's records read the package by path; it starts at the build folder's
    // descriptor, so neither walks the work folder's path again.
    auto const package_path = build->anchored_path() / "package";
    if (auto copied = copy_portable_template_content_into(options.template_dir, *package, PortableTransfer::Copy, PortableDestination::Scratch);
        !copied)
        return std::unexpected(std::move(copied.error()));
    // A maintenance or authoring commit that began during the copy stops the build.
    if (auto free = no_maintenance_or_authoring(options.template_dir, options.maintenance_check); !free)
        return std::unexpected(std::move(free.error()));
    if (auto completed = complete_package_folder(*package); !completed)
        return std::unexpected(std::move(completed.error()));
    if (auto skills = check_package_skill_dependencies(package_path, options.existing_skills); !skills)
        return std::unexpected(std::move(skills.error()));
    auto const manifest = seal_package_folder(
        *package, package_path, options.export_time, options.app_version, options.source_local_template_id);
    if (!manifest)
        return std::unexpected(manifest.error());
    if (auto cleared = clear_package_archive_path(options.archive_folder, options.archive_name); !cleared)
        return std::unexpected(std::move(cleared.error()));
    if (auto written = write_package_zip(package_path, options.archive_folder, options.archive_name); !written)
        return std::unexpected(std::move(written.error()));
    // NB: The verifier reads and extracts by path; the paths start at the held folders' descriptors.
    auto const archive = options.archive_folder.anchored_path() / options.archive_name;
    package::limits::PackageLimits limits;
    limits.skill_proofs = options.existing_skills;
    // NB: The verification tree is only looked at and goes with the work folder, so it is never flushed: a flush
    // would write every file out only for its blocks to be freed again a moment later.
    auto verified = verify_and_extract(archive, build->anchored_path() / "verify", limits, options.connector_verifier,
        options.skill_verifier, ExtractionOptions { .flush = ExtractedTreeFlush::Scratch });
    if (!verified)
        return verified;
    if (verified->package_digest != manifest->package_digest)
        return package_error(DIGEST_MISMATCH);
    return verified;
}

} // namespace template_package_broker
