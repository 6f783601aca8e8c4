#include "template_package_broker/building/package_builder.h"

#include "file_system/file_system.h"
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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace template_package_broker {

namespace fs = std::filesystem;

static bool is_regular_package_file(fs::path const& path)
{
    auto const kind = file_system::entry_kind(path);
    return kind && *kind == file_system::EntryKind::RegularFile;
}

static std::expected<void, std::string> write_package_folder_file(fs::path const& path, std::string_view bytes)
{
    // Creating or truncating, but never through a link planted in the work folder.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return package_error(STAGE_FAILED);
    file_system::FileHandle file(fd);
    if (!file_system::write_all(file, bytes))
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
static std::expected<void, std::string> complete_package_folder(fs::path const& package)
{
    auto const template_md = package / "TEMPLATE.md";
    auto const workflow_md = package / "WORKFLOW.md";
    if (!is_regular_package_file(template_md) && is_regular_package_file(workflow_md)) {
        if (!file_system::rename_no_replace(workflow_md, template_md))
            return package_error(STAGE_FAILED);
    }
    if (!is_regular_package_file(template_md))
        return package_error(MANIFEST_INVALID);
    auto const dependencies = package / DEPENDENCY_MANIFEST_NAME;
    if (!is_regular_package_file(dependencies))
        return write_package_folder_file(dependencies, DEFAULT_DEPENDENCY_MANIFEST);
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
static std::expected<TemplatePackageManifestV2, std::string> seal_package_folder(fs::path const& package,
    std::uint64_t export_time, std::optional<std::string> const& app_version,
    std::optional<std::string> const& source_local_template_id)
{
    auto const manifest_path = package / PACKAGE_MANIFEST_NAME;
    (void)file_system::remove_file(manifest_path); // a stale manifest is simply replaced below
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
    if (auto written = write_package_folder_file(manifest_path, *text); !written)
        return std::unexpected(written.error());
    return manifest;
}

static std::expected<void, std::string> clear_package_archive_path(fs::path const& archive)
{
    auto const kind = file_system::entry_kind(archive);
    if (kind && *kind == file_system::EntryKind::Missing)
        return {};
    if (!kind || *kind == file_system::EntryKind::Directory || !file_system::remove_file(archive))
        return package_error(STAGE_FAILED);
    return {};
}

std::expected<VerifiedPackage, std::string> build_v2_archive(PackageBuild const& build)
{
    auto const& [template_dir, archive, work_folder, export_time, app_version, source_local_template_id,
        existing_skills, connector_verifier, skill_verifier, maintenance_check]
        = build;
    if (auto free = no_maintenance_or_authoring(template_dir, maintenance_check); !free)
        return std::unexpected(std::move(free.error()));
    auto const package = work_folder / "package";
    auto const verify = work_folder / "verify";
    (void)foundation::remove_tree(work_folder); // leftovers of an earlier build; a real obstacle fails the create
    // NB: The package folder is scratch, removed with the work folder: only the archive built from it is flushed, so
    // neither it nor the folders of its copy are.
    if (!file_system::make_directories(package, S_IRWXU))
        return package_error(STAGE_FAILED);
    if (auto copied = copy_portable_template_content(template_dir, package, {}, PortableTransfer::Copy, PortableDestination::Scratch);
        !copied)
        return std::unexpected(std::move(copied.error()));
    // A maintenance or authoring commit that began during the copy stops the build.
    if (auto free = no_maintenance_or_authoring(template_dir, maintenance_check); !free)
        return std::unexpected(std::move(free.error()));
    if (auto completed = complete_package_folder(package); !completed)
        return std::unexpected(std::move(completed.error()));
    if (auto skills = check_package_skill_dependencies(package, existing_skills); !skills)
        return std::unexpected(std::move(skills.error()));
    auto const manifest = seal_package_folder(package, export_time, app_version, source_local_template_id);
    if (!manifest)
        return std::unexpected(manifest.error());
    if (auto cleared = clear_package_archive_path(archive); !cleared)
        return std::unexpected(std::move(cleared.error()));
    if (auto written = write_package_zip(package, archive); !written)
        return std::unexpected(std::move(written.error()));
    package::limits::PackageLimits limits;
    limits.skill_proofs = existing_skills;
    // NB: The verification tree is only looked at and goes with the work folder, so it is never flushed: a flush
    // would write every file out only for its blocks to be freed again a moment later.
    auto verified = verify_and_extract(archive, verify, limits, connector_verifier, skill_verifier,
        ExtractionOptions { .flush = ExtractedTreeFlush::Scratch });
    if (!verified)
        return verified;
    if (verified->package_digest != manifest->package_digest)
        return package_error(DIGEST_MISMATCH);
    return verified;
}

} // namespace template_package_broker
