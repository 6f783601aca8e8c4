/*
 * Decides whether a dependency manifest and the package tree it describes agree. The manifest
 * entry points meet in validate_dependency_manifest_with_proofs, which parses the manifest, bounds
 * the number of skills and then sends the entries, in manifest order, to the skill check or the
 * connector check. Both work on one bundle of borrowed references and run their local checks
 * before the caller's verifier. A template folder on disk takes the same path once its file map
 * has been built; a separate helper turns a JSON list into the proofs map.
 */
#include "template_package_broker/package/dependency_validation.h"

#include "support/str_cat.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/package/neighbours.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_files.h"
#include "template_package_broker/foundation/regular_file_reads.h"
#include "template_package_broker/skills/skill_capacity.h"
#include "template_package_broker/skills/skill_tree.h"
#include "template_package_broker/skills/skill_verification.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>

namespace template_package_broker {

namespace {

std::unexpected<std::string> dependency_error(std::string_view code) { return std::unexpected(std::string(code)); }

// Metadata of a file of the tree, the link itself when it is one.
std::optional<struct stat> tree_metadata(std::filesystem::path const& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info;
}

// Borrows everything from the running validation call, so it must not outlive that call; proofs
// may be null.
struct DependencyCheck {
    PackageFileMap const& files;
    std::filesystem::path const& root;
    ConnectorVerifier const& connector_verifier;
    SkillVerifier const& skill_verifier;
    SkillProofs const* proofs;
};

std::expected<void, std::string> check_skill_entry(DependencyCheck const& check, TemplateDependencyFileV1 const& entry)
{
    // Size, tree and verifier errors are passed on with the display name, so that the failing
    // skill can be told apart; manifest and cancellation codes stay bare.
    auto const named = [&](std::string error) { return std::unexpected(skills::capacity::with_skill_name(std::move(error), entry.display_name)); };
    if (entry.package_digest || entry.config_snapshot_path || entry.config_snapshot_digest)
        return dependency_error(MANIFEST_INVALID);
    // The closing slash keeps neighbours apart: without it the prefix for dep_skill_a would also
    // match files of dep_skill_ab.
    auto const prefix = str_cat("dependencies/", entry.id, "/");
    auto const skill_md = prefix + "SKILL.md";
    if (!check.files.contains(skill_md))
        return dependency_error(MANIFEST_INVALID);
    auto const info = tree_metadata(check.root / skill_md);
    // lstat describes a link as a link, so SKILL.md must itself be a regular file, not a link to
    // one.
    if (!info || !S_ISREG(info->st_mode))
        return dependency_error(MANIFEST_INVALID);
    auto const size = static_cast<std::uint64_t>(info->st_size);
    // Exactly 1048576 bytes pass; 1048577 are refused, and the size from the metadata goes into
    // the error.
    if (size > MAX_SKILL_MD_BYTES)
        return named(skill_capacity_error("skillBytes", size, MAX_SKILL_MD_BYTES));
    // The limit applies again to the read, because the file may have grown since lstat; that case
    // ends as MANIFEST_INVALID.
    auto const text = read_regular_no_follow(check.root / skill_md, MAX_SKILL_MD_BYTES);
    if (!text) {
        if (text.error() == RegularReadError::Cancelled)
            return dependency_error(CANCELLED);
        return dependency_error(MANIFEST_INVALID);
    }
    if (!utf8::is_valid(*text))
        return dependency_error(MANIFEST_INVALID);
    std::vector<std::string> skill_files;
    // The map is sorted, so the keys under one prefix lie together: the walk starts at the first
    // and stops at the first key outside. Stripping the shared prefix turns
    // dependencies/dep_skill_a/SKILL.md into SKILL.md and keeps the sorted order the verifier is
    // promised.
    for (auto it = check.files.lower_bound(prefix); it != check.files.end() && it->first.starts_with(prefix); ++it)
        skill_files.push_back(it->first.substr(prefix.size()));
    auto const skill_dir = check.root / "dependencies" / entry.id;
    auto const proof = existing_skill_digest(skill_dir, check.proofs);
    auto tree = validate_native_skill_tree_preserving(skill_dir, proof);
    if (!tree)
        return named(std::move(tree.error()));
    auto verified = check.skill_verifier(skill_dir, entry.display_name, *text, skill_files);
    if (!verified)
        return named(std::move(verified.error()));
    return {};
}

// A snapshot that carries no configuration: {"schema_version":1,"config":{}} in any spacing.
bool empty_connector_snapshot(std::string_view bytes)
{
    auto const first = bytes.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || bytes[first] != '{')
        return false;
    auto const snapshot = read_connector_config_snapshot(bytes);
    return snapshot && snapshot->schema_version == 1 && snapshot->config.is_object() && snapshot->config.empty();
}

// Goes from cheap to costly: manifest fields, file map, snapshot on disk, description, and last
// the connector verifier. The order also fixes which error is reported when several things are
// wrong.
std::expected<void, std::string> check_connector_entry(
    DependencyCheck const& check, TemplateDependencyFileV1 const& entry)
{
    auto const snapshot_path = str_cat("dependencies/", entry.id, "/config.snapshot.json");
    auto const package_path = str_cat("dependencies/", entry.id, "/package.kelvo-connector");
    if (!entry.package_digest || !is_sha256_digest(*entry.package_digest))
        return dependency_error(MANIFEST_INVALID);
    // The path is derived from the id, so the manifest can only confirm it; an absent optional
    // compares unequal and is refused too.
    if (entry.config_snapshot_path != snapshot_path)
        return dependency_error(MANIFEST_INVALID);
    if (!entry.config_snapshot_digest || !is_sha256_digest(*entry.config_snapshot_digest))
        return dependency_error(MANIFEST_INVALID);
    auto const listed = check.files.find(snapshot_path);
    // A digest that disagrees with the file map is MANIFEST_INVALID; one that disagrees with the
    // bytes read further down is DIGEST_MISMATCH.
    if (listed == check.files.end() || listed->second.sha256 != *entry.config_snapshot_digest)
        return dependency_error(MANIFEST_INVALID);
    if (!check.files.contains(package_path))
        return dependency_error(MANIFEST_INVALID);
    auto const info = tree_metadata(check.root / snapshot_path);
    if (!info || !S_ISREG(info->st_mode))
        return dependency_error(MANIFEST_INVALID);
    if (static_cast<std::uint64_t>(info->st_size) > MAX_CONFIG_SNAPSHOT_BYTES)
        return dependency_error(FILE_TOO_LARGE);
    auto const bytes = read_regular_no_follow(check.root / snapshot_path, MAX_CONFIG_SNAPSHOT_BYTES);
    if (!bytes) {
        // Gives a file that grew past the limit after lstat the same code as one that was too
        // large from the start.
        if (bytes.error() == RegularReadError::TooLarge)
            return dependency_error(FILE_TOO_LARGE);
        if (bytes.error() == RegularReadError::Cancelled)
            return dependency_error(CANCELLED);
        return dependency_error(MANIFEST_INVALID);
    }
    // Tested before the digest: a snapshot with settings, or one the reader refuses, answers
    // REGENERATE_REQUIRED even when its digest is wrong as well.
    if (!empty_connector_snapshot(*bytes))
        return dependency_error(REGENERATE_REQUIRED);
    auto const description = read_connector_description(check.root, entry.id);
    if (!description)
        return std::unexpected(description.error());
    if (sha256_digest(*bytes) != *entry.config_snapshot_digest)
        return dependency_error(DIGEST_MISMATCH);
    return check.connector_verifier(check.root / package_path, *entry.package_digest);
}

} // namespace

std::expected<void, std::string> validate_dependency_manifest_with_proofs(std::string_view manifest_bytes,
    PackageFileMap const& files, std::filesystem::path const& template_root, ConnectorVerifier const& connector_verifier,
    SkillVerifier const& skill_verifier, SkillProofs const* skill_proofs)
{
    auto const manifest = read_dependency_manifest(manifest_bytes);
    if (!manifest || manifest->schema_version != 1)
        return dependency_error(MANIFEST_INVALID);
    // Counted before any entry is looked at, so an overlong list costs no file access; the error
    // joins code, count and limit with colons.
    auto const skills = static_cast<std::uint64_t>(std::count_if(manifest->dependencies.begin(),
        manifest->dependencies.end(), [](auto const& entry) { return entry.kind == "skill"; }));
    if (skills > package::limits::MAX_SKILL_DEPENDENCIES)
        return std::unexpected(str_cat(SKILL_COUNT_EXCEEDED, ":", skills, ":", package::limits::MAX_SKILL_DEPENDENCIES));
    DependencyCheck const check { files, template_root, connector_verifier, skill_verifier, skill_proofs };
    std::set<std::string, std::less<>> seen;
    for (auto const& entry : manifest->dependencies) {
        auto checked = foundation::execution_cancel::check();
        if (!checked)
            return checked;
        // A repeated id fails the insertion whatever its kind. valid_dependency_id accepts only
        // the kinds skill and connector, so the branch below can treat everything that is not a
        // skill as a connector.
        if (!seen.insert(entry.id).second || !valid_dependency_id(entry.id, entry.kind)
            || string_utils::trim_white_space(entry.display_name).empty())
            return dependency_error(MANIFEST_INVALID);
        checked = entry.kind == "skill" ? check_skill_entry(check, entry) : check_connector_entry(check, entry);
        if (!checked)
            return checked;
        // Catches a cancellation that came during an entry which still succeeded; an entry's own
        // error has already been returned.
        checked = foundation::execution_cancel::check();
        if (!checked)
            return checked;
    }
    return {};
}

std::expected<void, std::string> validate_dependency_manifest(std::string_view manifest_bytes,
    PackageFileMap const& files, std::filesystem::path const& template_root, ConnectorVerifier const& connector_verifier,
    SkillVerifier const& skill_verifier)
{
    return validate_dependency_manifest_with_proofs(
        manifest_bytes, files, template_root, connector_verifier, skill_verifier, nullptr);
}

std::expected<void, std::string> validate_local_dependencies(std::filesystem::path const& template_dir,
    ConnectorVerifier const& connector_verifier, SkillVerifier const& skill_verifier)
{
    auto guarded = ensure_no_authoring_transaction(template_dir);
    if (!guarded)
        return guarded;
    std::vector<TemplatePackageFile> collected;
    auto walked = collect_package_files_inner(template_dir, template_dir, collected, ImportRecordHashing::Unbounded);
    if (!walked)
        return walked;
    auto const bytes = read_regular_no_follow(template_dir / DEPENDENCY_MANIFEST_NAME, MAX_MANIFEST_BYTES);
    if (!bytes) {
        if (bytes.error() == RegularReadError::Cancelled)
            return dependency_error(CANCELLED);
        return dependency_error(MANIFEST_INVALID);
    }
    PackageFileMap files;
    for (auto& file : collected) {
        // The path is copied first because the record that holds it is moved into the map in the
        // next statement.
        auto key = file.path;
        files.emplace(std::move(key), std::move(file));
    }
    return validate_dependency_manifest_with_proofs(*bytes, files, template_dir, connector_verifier, skill_verifier, nullptr);
}

SkillProofs skill_proofs_from_list(Json const& list)
{
    SkillProofs proofs;
    // Anything but an array yields an empty map, not an error.
    if (!list.is_array())
        return proofs;
    for (auto const& element : list) {
        if (!element.is_object())
            continue;
        auto const id = element.find("dependencyId");
        auto const digest = element.find("existingPackageDigest");
        if (id == element.end() || digest == element.end() || !id->is_string() || !digest->is_string())
            continue;
        proofs.insert_or_assign(id->get<std::string>(), digest->get<std::string>());
    }
    return proofs;
}

} // namespace template_package_broker
