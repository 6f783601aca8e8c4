/*
 * Works out what one template folder holds and builds the record that describes it.
 * inspect_copy_with_mode takes the hold, rules out leftover markers and journals, and gathers
 * digest, instance id, descriptor and manifest into a CopyInspectionStart. From there either
 * inspect_installed_copy or inspect_authored_copy fills an ExistingLocalCopy, which to_json turns
 * into the answer for callers. Both branches finish their reads before the tree digest is taken
 * again, so the content they return lies between two equal digests. The first failure ends the
 * inspection with its error string; a folder that does not exist is a success without a record.
 */
#include "template_package_broker/recovery/local_copy.h"

#include "file_system/file_system.h"
#include "support/strict_json.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/import_baseline/import_artifacts.h"
#include "template_package_broker/installed/install_journal.h"
#include "template_package_broker/installed/installed_tree.h"
#include "template_package_broker/maintenance/maintenance_records.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_files.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/installed/portable_content.h"
#include "template_package_broker/recovery/inspection_reservation.h"
#include "template_package_broker/foundation/regular_file_reads.h"

#include <algorithm>
#include <unordered_set>

namespace template_package_broker::recovery {

namespace fs = std::filesystem;

static constexpr std::string_view COPY_TEMPLATE_MD = "TEMPLATE.md";
// Read in place of TEMPLATE.md only for authored and imported copies, and only when TEMPLATE.md is
// missing.
static constexpr std::string_view COPY_WORKFLOW_MD = "WORKFLOW.md";
static constexpr std::string_view COPY_INSTANCE_DESCRIPTOR = "template-instance.json";
static constexpr std::string_view COPY_LOCAL_METADATA = "template-local-metadata.json";
// Only the presence of this file is tested here; it tells an imported copy from other folders that
// have a manifest but no local metadata.
static constexpr std::string_view COPY_IMPORT_SOURCE = "template-import-source.json";

// An absent text becomes JSON null rather than a left-out key, which keeps the set of keys
// constant.
static OrderedJson copy_optional_text(std::optional<std::string> const& text)
{
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

static OrderedJson copy_file_list_json(std::vector<TemplatePackageFile> const& files)
{
    OrderedJson list = OrderedJson::array();
    for (auto const& file : files)
        list.push_back(package_file_json(file));
    return list;
}

OrderedJson to_json(ExistingLocalCopy const& copy)
{
    // Keys come out in the order they are assigned, so moving a line below changes the output.
    OrderedJson out = OrderedJson::object();
    out["state"] = copy.state;
    out["copyOrigin"] = copy.copy_origin;
    out["templateId"] = copy.template_id;
    out["templateInstanceId"] = copy.template_instance_id;
    out["filePath"] = copy.file_path;
    out["templateMarkdown"] = copy.template_markdown;
    out["dependencyManifest"] = OrderedJson(copy.dependency_manifest);
    out["metadata"] = OrderedJson(copy.metadata);
    out["treeDigest"] = copy.tree_digest;
    out["modifiedAt"] = copy.modified_at;
    out["packageUnmodified"] = copy.package_unmodified;
    out["verifiedDependencyContentDigest"] = copy.verified_dependency_content_digest;
    out["files"] = copy_file_list_json(copy.files);
    out["installedFiles"] = copy_file_list_json(copy.installed_files);
    out["verifiedImportArtifactPaths"] = copy.verified_import_artifact_paths;
    out["packageDependencyBaselineDigest"] = copy_optional_text(copy.package_dependency_baseline_digest);
    out["localDependencyContentDigest"] = copy_optional_text(copy.local_dependency_content_digest);
    out["localDependencyBaselineDigest"] = copy_optional_text(copy.local_dependency_baseline_digest);
    out["localDependencySubmittedDigest"] = copy_optional_text(copy.local_dependency_submitted_digest);
    out["localDependencySubmittedVersionId"] = copy_optional_text(copy.local_dependency_submitted_version_id);
    return out;
}

std::expected<Json, std::string> read_json(fs::path const& dir, std::string_view name)
{
    auto const path = dir / std::string(name);
    // The look at the entry comes before the read so that a missing file and one of the wrong kind
    // get different codes. A look that itself fails counts as missing.
    auto const info = file_system::entry_info(path);
    if (!info || info->kind == file_system::EntryKind::Missing)
        return package_error(INSTALL_CONFLICT);
    if (info->kind != file_system::EntryKind::RegularFile || info->size > MAX_INSPECTED_JSON_BYTES)
        return package_error(MANIFEST_INVALID);
    // The limit is given again because the file may have grown since its size was looked at. A
    // file of exactly 1,048,576 bytes still passes both checks.
    auto const text = read_regular_no_follow(path, MAX_INSPECTED_JSON_BYTES);
    if (!text) {
        if (text.error() == RegularReadError::Cancelled)
            return package_error(CANCELLED);
        if (text.error() == RegularReadError::Failed)
            return package_error(INSTALL_CONFLICT);
        return package_error(MANIFEST_INVALID); // became a folder or grew past the limit since the look
    }
    auto parsed = strict_json::parse_outside(*text);
    if (!parsed)
        return package_error(MANIFEST_INVALID);
    return std::move(*parsed);
}

// The UTF-16 code units of a UTF-8 text; a byte that starts no valid sequence stands for itself.
static std::u16string copy_utf16_units(std::string_view text)
{
    std::u16string units;
    units.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto const lead = static_cast<unsigned char>(text[at]);
        // The high bits of the lead byte give the sequence length: 0xE2 >> 4 is 0xE, so three
        // bytes. Zero marks a byte that cannot lead, such as a lone 0x80.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        // Only one byte is consumed on a bad sequence, so the bytes after it are examined afresh
        // and the loop still advances. The length test must precede the validity test, as substr
        // would silently shorten a sequence cut off by the end of the text.
        if (length == 0 || at + length > text.size() || !utf8::is_valid(text.substr(at, length))) {
            units.push_back(lead);
            ++at;
            continue;
        }
        // The mask drops the length bits and each following byte adds six more. E2 82 AC starts as
        // 0x02, becomes 0x82, then 0x20AC.
        char32_t point = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t next = 1; next < length; ++next)
            point = (point << 6) | (static_cast<unsigned char>(text[at + next]) & 0x3F);
        // Points above 0xFFFF need a surrogate pair. For 0x1F600 the remainder is 0xF600, whose
        // upper ten bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
        if (point >= 0x10000) {
            point -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(point));
        }
        at += length;
    }
    return units;
}

// Works from the recorded hashes and never opens a file, so the same function serves the files
// found on disk and the list in an installed manifest. The dependency manifest is part of the
// hashed document, so two results are comparable as file digests only when both were given the
// same manifest.
std::expected<std::string, std::string> dependency_content_digest(
    std::vector<TemplatePackageFile> const& files, Json const& dependency_manifest)
{
    if (!dependency_manifest.is_object())
        return package_error(MANIFEST_INVALID);
    auto const dependencies = dependency_manifest.find("dependencies");
    if (dependencies == dependency_manifest.end() || !dependencies->is_array())
        return package_error(MANIFEST_INVALID);
    // An empty dependencies array is valid: no file is selected and the digest covers an empty
    // file list plus the manifest.
    std::vector<std::string> prefixes;
    for (auto const& dependency : *dependencies) {
        if (!dependency.is_object())
            return package_error(MANIFEST_INVALID);
        auto const id = dependency.find("id");
        if (id == dependency.end() || !id->is_string())
            return package_error(MANIFEST_INVALID);
        // The closing slash keeps the id "a" from also selecting files below "dependencies/ab/".
        prefixes.push_back("dependencies/" + id->get<std::string>() + "/");
    }
    struct Selected {
        std::u16string order;
        Json record;
    };
    std::vector<Selected> selected;
    for (auto const& file : files) {
        // A file is taken once however many prefixes match it, so a repeated id does not change
        // the file list.
        auto const listed = std::ranges::any_of(prefixes, [&](auto const& prefix) { return file.path.starts_with(prefix); });
        if (!listed)
            continue;
        std::string_view digits = file.sha256;
        // Hashes enter the document as bare digits, so a value with the prefix and one without it
        // produce the same digest.
        while (digits.starts_with(DIGEST_PREFIX))
            digits.remove_prefix(DIGEST_PREFIX.size());
        selected.push_back({ copy_utf16_units(file.path), Json { { "path", file.path }, { "sha256", std::string(digits) } } });
    }
    // The digest depends on this order, and UTF-16 order differs from byte order: U+1F600 sorts
    // before U+FF01 here because 0xD83D is less than 0xFF01, while in UTF-8 its lead byte 0xF0
    // comes after 0xEF.
    std::ranges::stable_sort(selected, {}, &Selected::order);
    Json document = Json::object();
    document["files"] = Json::array();
    for (auto& entry : selected)
        document["files"].push_back(std::move(entry.record));
    document["manifest"] = dependency_manifest;
    auto const bytes = import_baseline::canonical_bytes(document);
    if (!bytes)
        return package_error(MANIFEST_INVALID);
    return sha256_digest(*bytes);
}

// Looks at the entry itself; a look that fails reads as "not there". Callers that must not
// overlook a leftover pair it with copy_followed_exists.
static bool copy_entry_exists(fs::path const& path)
{
    auto const info = file_system::entry_info(path);
    return info && info->kind != file_system::EntryKind::Missing;
}

// A look that follows links, as a plain metadata query does.
static bool copy_followed_exists(fs::path const& path)
{
    // The error code overload keeps a failed query from throwing; failure and a missing target
    // both read as false.
    std::error_code failed;
    auto const status = fs::status(path, failed);
    return !failed && status.type() != fs::file_type::not_found;
}

// An absent key, a value that is not a string and a container that is not an object all give
// nothing, so callers cannot tell them apart.
static std::optional<std::string> instance_text_member(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto const found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Unlike read_json, an oversized or otherwise unsuitable file is a conflict here, not an invalid
// manifest; only cancellation keeps its own code. Text that is not valid UTF-8 is refused rather
// than repaired, so the text returned is exactly what the file holds.
static std::expected<std::string, std::string> read_copy_markdown(fs::path const& path)
{
    auto text = read_regular_no_follow(path, MAX_COLLECTED_FILE_BYTES);
    if (!text) {
        if (text.error() == RegularReadError::Cancelled)
            return package_error(CANCELLED);
        return package_error(INSTALL_CONFLICT);
    }
    if (!utf8::is_valid(*text))
        return package_error(INSTALL_CONFLICT);
    return std::move(*text);
}

static std::expected<std::vector<TemplatePackageFile>, std::string> copy_current_files(fs::path const& target)
{
    std::vector<TemplatePackageFile> files;
    if (auto walked = collect_package_files_inner(target, target, files, ImportRecordHashing::Bounded); !walked)
        return std::unexpected(std::move(walked.error()));
    return files;
}

// The accepted installed manifest, or nothing when the folder has none.
static std::expected<std::optional<TemplatePackageManifestV2>, std::string> copy_installed_manifest(fs::path const& target)
{
    // Only absence gives an empty result. A manifest that is present but does not parse is an
    // error, so damage to it cannot make an installed folder pass as an authored one.
    if (!copy_followed_exists(target / std::string(PACKAGE_MANIFEST_NAME)))
        return std::optional<TemplatePackageManifestV2>();
    auto const value = read_json(target, PACKAGE_MANIFEST_NAME);
    if (!value)
        return std::unexpected(value.error());
    auto manifest = read_package_manifest(*value);
    if (!manifest)
        return package_error(MANIFEST_INVALID);
    // Only this one format is understood by the comparison that follows. A list of exactly 10,000
    // files is still accepted.
    if (manifest->format_version != 2 || manifest->dependency_layout_version != 1
        || manifest->template_dependencies_manifest != DEPENDENCY_MANIFEST_NAME || manifest->files.size() > 10'000)
        return package_error(MANIFEST_INVALID);
    // The digest is computed again from the listed files, so an edited list with the old digest is
    // refused. Later code relies on this when it lets package_digest stand for the whole list.
    auto const digest = canonical_package_digest(manifest->files, 1);
    if (!digest)
        return std::unexpected(digest.error());
    if (*digest != manifest->package_digest)
        return package_error(MANIFEST_INVALID);
    return std::optional<TemplatePackageManifestV2>(std::move(*manifest));
}

// What is known about the folder before the installed and authored branches part. The tree digest
// is taken ahead of the descriptor, manifest and artifact reads, so that the final check covers
// them too.
struct CopyInspectionStart {
    fs::path target {};
    std::string template_id {};
    std::string tree_digest {};
    std::string instance_id {};
    // The parsed descriptor; fill_copy_common takes the local dependency digests from it.
    Json instance {};
    // Stays empty when the folder has no installed manifest.
    std::vector<std::string> artifacts {};
};

// Call it after the last read that feeds the record: a change made after this check goes
// unnoticed. It walks the tree again, so it costs as much as the first digest.
static std::expected<void, std::string> copy_tree_unchanged(CopyInspectionStart const& start)
{
    auto const again = installed_tree_digest(start.target);
    if (!again)
        return std::unexpected(again.error());
    if (*again != start.tree_digest)
        return package_error(INSTALL_CONFLICT);
    return {};
}

// Sets only the fields both branches share; the others keep their defaults until the branch
// assigns them. A descriptor without one of the four dependency members leaves that field empty
// instead of failing the inspection.
static void fill_copy_common(ExistingLocalCopy& copy, CopyInspectionStart const& start)
{
    copy.template_id = start.template_id;
    copy.template_instance_id = start.instance_id;
    copy.tree_digest = start.tree_digest;
    copy.verified_import_artifact_paths = start.artifacts;
    copy.local_dependency_content_digest = instance_text_member(start.instance, "dependency_content_digest");
    copy.local_dependency_baseline_digest = instance_text_member(start.instance, "dependency_baseline_digest");
    copy.local_dependency_submitted_digest = instance_text_member(start.instance, "dependency_submitted_digest");
    copy.local_dependency_submitted_version_id = instance_text_member(start.instance, "dependency_submitted_version_id");
}

static bool is_local_package_digest(Json const& value)
{
    // The type test runs first, so the text is fetched only from a string.
    return value.is_string() && is_sha256_digest(value.get<std::string>());
}

// What differs between the installed manifest and the files on disk.
struct ManifestComparison {
    // A manifest entry has no file on disk.
    bool missing = false;
    // A listed file has another hash or size, or the caller already knew of a change.
    bool modified = false;
    // A file on disk is neither listed nor one of the files a copy may add to its package.
    bool extra = false;
};

// Differences are reported as flags, while a manifest that breaks its own rules is an error
// whatever the disk holds. The incoming modified flag can only be raised here, never cleared.
static std::expected<ManifestComparison, std::string> compare_with_manifest(TemplatePackageManifestV2 const& manifest,
    std::vector<TemplatePackageFile> const& files, std::vector<std::string> const& artifacts, bool modified)
{
    ManifestComparison result { .missing = false, .modified = modified, .extra = false };
    // The pointers refer into files, which the caller keeps alive for the whole call.
    std::unordered_map<std::string, TemplatePackageFile const*> on_disk;
    for (auto const& file : files)
        on_disk.emplace(file.path, &file);
    std::unordered_set<std::string> paths;
    std::unordered_set<std::string> keys;
    for (auto const& entry : manifest.files) {
        auto const normalized = package::package_path::normalize_package_path(entry.path, package::package_path::PACKAGE_DEPTH_LIMIT);
        if (!normalized)
            return std::unexpected(normalized.error());
        // Paths must already be in normalized form, be unique, and stay unique under their
        // collision key. Without the last rule two entries could stand for one file where the file
        // system treats their names as equal.
        if (*normalized != entry.path || !is_sha256_digest(entry.sha256) || !paths.insert(entry.path).second
            || !keys.insert(package::package_path::collision_key(entry.path)).second)
            return package_error(MANIFEST_INVALID);
        auto const found = on_disk.find(entry.path);
        if (found == on_disk.end())
            result.missing = true;
        else if (found->second->sha256 != entry.sha256 || found->second->size != entry.size)
            result.modified = true;
    }
    // The instance descriptor, the local metadata and the verified import artifacts sit beside the
    // package files without being listed, so they do not count as additions.
    result.extra = std::ranges::any_of(files, [&](TemplatePackageFile const& file) {
        return !paths.contains(file.path) && file.path != COPY_INSTANCE_DESCRIPTOR && file.path != COPY_LOCAL_METADATA
            && std::ranges::find(artifacts, file.path) == artifacts.end();
    });
    // Tested after the loop because paths is complete only then. Both files must be listed, even
    // if they are present on disk.
    if (!paths.contains(std::string(COPY_TEMPLATE_MD)) || !paths.contains(std::string(DEPENDENCY_MANIFEST_NAME)))
        return package_error(MANIFEST_INVALID);
    return result;
}

// Checks the local metadata and its owner, compares the disk with the manifest, then settles the
// state. TEMPLATE.md and the dependency manifest are read before that, so the loss of either ends
// in an install conflict; "reinstallable" and "blocked" are reached only when other listed files
// are missing.
static std::expected<ExistingLocalCopy, std::string> inspect_installed_copy(CopyInspectionStart const& start,
    TemplatePackageManifestV2 const& manifest, std::string_view author_user_id, std::string_view company_id,
    ConnectorVerifier const& connector_verifier, SkillVerifier const& skill_verifier)
{
    auto const local = read_json(start.target, COPY_LOCAL_METADATA);
    if (!local)
        return std::unexpected(local.error());
    if (!local->is_object() || !local->contains("metadata"))
        return package_error(MANIFEST_INVALID);
    auto const& metadata = (*local)["metadata"];
    if (auto valid = validate_local_metadata(metadata); !valid)
        return std::unexpected(std::move(valid.error()));
    auto const local_digest = local->find("package_digest");
    auto const schema = local->find("schema_version");
    // An absent or non-string member is an empty optional, which equals no text, not even an empty
    // one. Both ids must match the caller's.
    bool const identity_matches = instance_text_member(metadata, "authorUserId") == std::optional<std::string>(author_user_id)
        && instance_text_member(metadata, "enterpriseCompanyId") == std::optional<std::string>(company_id);
    if (local_digest == local->end() || !is_local_package_digest(*local_digest) || schema == local->end()
        || !schema->is_number_integer() || *schema != 1 || !identity_matches)
        return package_error(INSTALL_CONFLICT);
    // False when the local metadata was written for another package than the manifest now in the
    // folder. That is not an error: the copy counts as modified and gets neither a package
    // baseline nor installed files.
    bool const digest_matches = local_digest->get<std::string>() == manifest.package_digest;

    auto const files = copy_current_files(start.target);
    if (!files)
        return std::unexpected(files.error());
    bool modified = !digest_matches;
    if (digest_matches) {
        // Only a boolean true marks pending changes; an absent flag or another type counts as
        // none. The flag makes the copy modified even when every file still matches.
        auto const pending = metadata.find("enterpriseLocalChangesPendingPublish");
        modified = pending != metadata.end() && pending->is_boolean() && pending->get<bool>();
    }
    auto const compared = compare_with_manifest(manifest, *files, start.artifacts, modified);
    if (!compared)
        return std::unexpected(compared.error());
    bool const missing = compared->missing;
    bool const extra = compared->extra;
    modified = compared->modified;

    ExistingLocalCopy copy;
    auto const markdown_path = start.target / std::string(COPY_TEMPLATE_MD);
    auto markdown = read_copy_markdown(markdown_path);
    if (!markdown)
        return std::unexpected(markdown.error());
    auto dependency_manifest = read_json(start.target, DEPENDENCY_MANIFEST_NAME);
    if (!dependency_manifest)
        return std::unexpected(dependency_manifest.error());
    auto const verified = dependency_content_digest(*files, *dependency_manifest);
    if (!verified)
        return std::unexpected(verified.error());
    // The baseline combines the package's file hashes with the dependency manifest from disk. That
    // gives the package's own digest only if the manifest on disk is the one the package listed,
    // hence the test of hash and size; otherwise the field stays empty.
    if (digest_matches) {
        auto const same_manifest = [&](TemplatePackageFile const& file) { return file.path == DEPENDENCY_MANIFEST_NAME; };
        auto const installed = std::ranges::find_if(manifest.files, same_manifest);
        auto const current = std::ranges::find_if(*files, same_manifest);
        if (installed != manifest.files.end() && current != files->end() && installed->sha256 == current->sha256
            && installed->size == current->size) {
            auto baseline = dependency_content_digest(manifest.files, *dependency_manifest);
            if (!baseline)
                return std::unexpected(baseline.error());
            copy.package_dependency_baseline_digest = std::move(*baseline);
        }
    }
    bool const changed = extra || modified;
    // With one listed file gone and nothing else different the copy is "reinstallable"; add one
    // unlisted file and it is "blocked", since there is local work besides the loss. Dependencies
    // are validated only when no file is missing.
    if (missing) {
        copy.state = changed ? "blocked" : "reinstallable";
    } else {
        if (auto valid = validate_local_dependencies(start.target, connector_verifier, skill_verifier); !valid)
            return std::unexpected(std::move(valid.error()));
        // "complete" says that no listed file is missing, not that the copy is untouched;
        // package_unmodified carries that.
        copy.state = "complete";
    }
    auto const modified_at = file_modified_ms(markdown_path);
    if (!modified_at)
        return std::unexpected(modified_at.error());
    // Comes after the dependency verifiers, which may take long enough for the folder to change.
    if (auto same = copy_tree_unchanged(start); !same)
        return std::unexpected(std::move(same.error()));

    fill_copy_common(copy, start);
    copy.copy_origin = "installed";
    copy.file_path = utf8::lossy(markdown_path.native());
    copy.template_markdown = std::move(*markdown);
    copy.dependency_manifest = std::move(*dependency_manifest);
    copy.metadata = metadata;
    copy.modified_at = *modified_at;
    copy.package_unmodified = !missing && !changed;
    copy.verified_dependency_content_digest = *verified;
    copy.files = *files;
    if (digest_matches)
        copy.installed_files = manifest.files;
    return copy;
}

// Nothing is compared with a package here, so package_unmodified stays false and the installed
// files and package baseline stay empty. Dependencies must validate in every case, and "complete"
// is the only state this branch returns.
static std::expected<ExistingLocalCopy, std::string> inspect_authored_copy(CopyInspectionStart const& start, bool imported,
    std::string_view author_user_id, std::string_view company_id, ConnectorVerifier const& connector_verifier,
    SkillVerifier const& skill_verifier)
{
    if (auto valid = validate_local_dependencies(start.target, connector_verifier, skill_verifier); !valid)
        return std::unexpected(std::move(valid.error()));
    auto dependency_manifest = read_json(start.target, DEPENDENCY_MANIFEST_NAME);
    if (!dependency_manifest)
        return std::unexpected(dependency_manifest.error());
    auto files = copy_current_files(start.target);
    if (!files)
        return std::unexpected(files.error());
    auto const verified = dependency_content_digest(*files, *dependency_manifest);
    if (!verified)
        return std::unexpected(verified.error());
    auto markdown_path = start.target / std::string(COPY_TEMPLATE_MD);
    auto const template_md = file_system::entry_info(markdown_path);
    if (!template_md)
        return package_error(INSTALL_CONFLICT);
    // Only a missing TEMPLATE.md leads to the older name's file being tried. A folder or link
    // called TEMPLATE.md goes on to the read below and fails there.
    if (template_md->kind == file_system::EntryKind::Missing)
        markdown_path = start.target / std::string(COPY_WORKFLOW_MD);
    auto markdown = read_copy_markdown(markdown_path);
    if (!markdown)
        return std::unexpected(markdown.error());
    auto const modified_at = file_modified_ms(markdown_path);
    if (!modified_at)
        return std::unexpected(modified_at.error());
    if (auto same = copy_tree_unchanged(start); !same)
        return std::unexpected(std::move(same.error()));

    ExistingLocalCopy copy;
    fill_copy_common(copy, start);
    copy.state = "complete";
    copy.copy_origin = imported ? "imported" : "authored";
    copy.file_path = utf8::lossy(markdown_path.native());
    copy.template_markdown = std::move(*markdown);
    copy.dependency_manifest = std::move(*dependency_manifest);
    // The folder has no usable local metadata in this branch, so the ids come from the caller and
    // say who asked, not what the folder records.
    copy.metadata = Json { { "authorUserId", std::string(author_user_id) },
        { "enterpriseCompanyId", std::string(company_id) } };
    copy.modified_at = *modified_at;
    copy.verified_dependency_content_digest = *verified;
    copy.files = std::move(*files);
    return copy;
}

std::expected<std::optional<ExistingLocalCopy>, std::string> inspect_copy_with_mode(fs::path const& root,
    std::string_view template_id, std::string_view author_user_id, std::string_view enterprise_company_id,
    ConnectorVerifier const& connector_verifier, SkillVerifier const& skill_verifier, bool allow_authored)
{
    using Answer = std::optional<ExistingLocalCopy>;
    // The id becomes a path component below root, so it is checked before any path is built from
    // it.
    if (!package::package_path::valid_template_directory_id(template_id))
        return package_error(PATH_INVALID);
    auto const marker = maintenance_marker_path(root, template_id);
    if (!marker)
        return std::unexpected(marker.error());
    // The hold must stay in a named local until the function returns; a temporary would release it
    // before the reads begin.
    auto const reservation = reserve_for_inspection(*marker);
    if (!reservation)
        return std::unexpected(reservation.error());
    // Tested once the hold is taken, since a maintenance could otherwise begin between the test
    // and the hold. Both looks are needed: a link whose target is gone is not found when followed.
    // A marker is reported even if the template folder no longer exists.
    if (copy_followed_exists(*marker) || copy_entry_exists(*marker))
        return package_error(MAINTENANCE_RECOVERY_REQUIRED);
    CopyInspectionStart start { .target = root / std::string(template_id), .template_id = std::string(template_id) };
    auto const exists = install_directory_exists(start.target);
    if (!exists)
        return std::unexpected(exists.error());
    if (!*exists)
        return Answer();
    auto const journal = install_journal_path(start.target);
    if (!journal)
        return std::unexpected(journal.error());
    if (copy_followed_exists(*journal) || copy_entry_exists(*journal))
        return package_error(MAINTENANCE_RECOVERY_REQUIRED);
    auto tree = installed_tree_digest(start.target);
    if (!tree)
        return std::unexpected(tree.error());
    start.tree_digest = std::move(*tree);
    auto instance_id = native_instance_id(start.target);
    if (!instance_id)
        return std::unexpected(instance_id.error());
    start.instance_id = std::move(*instance_id);
    auto instance = read_json(start.target, COPY_INSTANCE_DESCRIPTOR);
    if (!instance)
        return std::unexpected(instance.error());
    start.instance = std::move(*instance);

    auto manifest = copy_installed_manifest(start.target);
    if (!manifest)
        return std::unexpected(manifest.error());
    bool const has_metadata = copy_followed_exists(start.target / std::string(COPY_LOCAL_METADATA));
    // A folder with local metadata is never taken as imported, even if it also has an import
    // source.
    bool const imported = allow_authored && !has_metadata && *manifest
        && copy_followed_exists(start.target / std::string(COPY_IMPORT_SOURCE));
    if (*manifest) {
        auto artifacts = import_baseline::verified_import_artifact_paths(start.target, template_id, start.instance_id);
        if (!artifacts)
            return std::unexpected(artifacts.error());
        start.artifacts = std::move(*artifacts);
    }

    // Only a starting value; each branch below replaces it or returns.
    std::expected<ExistingLocalCopy, std::string> copy = package_error(INSTALL_CONFLICT);
    // Local metadata, or a caller that admits no authored work, calls for an installed copy, and
    // that needs a manifest.
    if (has_metadata || !allow_authored) {
        if (!*manifest)
            return package_error(INSTALL_CONFLICT);
        copy = inspect_installed_copy(start, **manifest, author_user_id, enterprise_company_id, connector_verifier,
            skill_verifier);
    } else if (imported || !*manifest) {
        copy = inspect_authored_copy(start, imported, author_user_id, enterprise_company_id, connector_verifier,
            skill_verifier);
    } else {
        // A manifest with neither local metadata nor import source ends up here, and the read of
        // the missing metadata then reports an install conflict.
        copy = inspect_installed_copy(start, **manifest, author_user_id, enterprise_company_id, connector_verifier,
            skill_verifier);
    }
    if (!copy)
        return std::unexpected(std::move(copy.error()));
    return Answer(std::move(*copy));
}

} // namespace template_package_broker::recovery
