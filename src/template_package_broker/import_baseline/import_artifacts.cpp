/*
 * Carries an import's three records from one template folder to another, lists them once proven,
 * and compares a template with its recorded baseline. Both the carrying and the full listing start
 * from the receipt: it names the template and instance, and its baseline digest is what
 * verify_baseline proves the baseline against. The comparison takes that digest from its caller
 * instead and sets the proven file list against a fresh inventory. preserve_import_artifacts
 * clears the target before it looks at the source, so old records do not survive beside new ones.
 */
#include "template_package_broker/import_baseline/import_artifacts.h"

#include "file_system/file_system.h"
#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/import_baseline/import_baseline.h"
#include "template_package_broker/import_transaction/import_source.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/import_transaction/import_receipt.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/package_errors.h"

#include <array>
#include <cerrno>
#include <map>

namespace template_package_broker::import_baseline {

namespace {

using import_transaction::RECEIPT_CAP;
using import_transaction::RECEIPT_FILE;

constexpr std::uint64_t SOURCE_RECORD_CAP = 65'536;
// The receipt goes first because preserve_import_artifacts treats a folder without one as having
// nothing to carry, so a clearing that stops midway does not leave a receipt behind without its
// baseline. The source record goes last, as the one artifact that verified_import_artifact_paths
// accepts alone.
constexpr std::array<std::string_view, 3> CLEARING_ORDER = { RECEIPT_FILE, BASELINE_FILE, IMPORT_SOURCE_FILE };
constexpr std::array<std::string_view, 3> LISTING_ORDER = { IMPORT_SOURCE_FILE, RECEIPT_FILE, BASELINE_FILE };

std::unexpected<std::string> artifact_error(std::string_view code) { return std::unexpected(std::string(code)); }

// An absent text becomes null while an empty one stays "", so the reader can tell a missing file
// from an empty one.
OrderedJson nullable_markdown(std::optional<std::string> const& text)
{
    if (!text)
        return nullptr;
    return *text;
}

// The map points into `files`, so the vector must outlive it and must not grow meanwhile. Its keys
// are sorted, which is why the path lists of a comparison come out in ascending order. Should a
// path occur twice, the first entry is kept.
std::map<std::string, BaselineFile const*> by_path(std::vector<BaselineFile> const& files)
{
    std::map<std::string, BaselineFile const*> indexed;
    for (auto const& file : files)
        indexed.emplace(file.path, &file);
    return indexed;
}

std::expected<void, std::string> write_artifact(std::filesystem::path const& path, std::string_view bytes)
{
    auto entry = hold_parent(path);
    if (!entry)
        return artifact_error(IMPORT_BASELINE_INVALID);
    // Rewritten in place when it stands (a regular file only, never through a link), made new otherwise.
    auto file = entry->parent.open_file(entry->name, file_system::Access::WriteOnly);
    // Creation is tried for a missing file alone; another failure to open, such as a refused link,
    // ends in the error below.
    if (!file && file.error().error_number == ENOENT)
        file = entry->parent.create_file(entry->name, import_transaction::IMPORT_FILE_MODE);
    // Truncating comes before writing so that a shorter text leaves no tail: 300 bytes written
    // over 500 would otherwise keep the last 200 of the old file.
    if (!file || !file_system::truncate_file(*file) || !file_system::write_all(*file, bytes))
        return artifact_error(IMPORT_BASELINE_INVALID);
    return {};
}

std::expected<void, std::string> clear_artifacts(std::filesystem::path const& target)
{
    auto const folder = hold_folder(target);
    if (!folder && (folder.error().error_number == ENOENT || folder.error().error_number == ENOTDIR))
        return {}; // nothing stands below a missing folder
    // A link in the folder's place is told apart from the other failures, so the caller sees
    // SYMLINK_FORBIDDEN for it.
    if (!folder)
        return artifact_error(folder.error().error_number == ELOOP ? SYMLINK_FORBIDDEN : IMPORT_BASELINE_INVALID);
    for (auto const name : CLEARING_ORDER) {
        std::string const entry(name);
        auto info = folder->entry_info(entry);
        if (!info)
            return artifact_error(IMPORT_BASELINE_INVALID);
        if (info->kind == file_system::EntryKind::Missing)
            continue;
        // A directory or link under an artifact's name is refused, not removed. Names earlier in
        // the order may already be gone by then, so a failed clearing can be a partial one.
        if (info->kind == file_system::EntryKind::Directory || info->kind == file_system::EntryKind::Link)
            return artifact_error(SYMLINK_FORBIDDEN);
        if (!folder->remove_file(entry))
            return artifact_error(IMPORT_BASELINE_INVALID);
    }
    return {};
}

// Steps 6 to 10 of preservation, once the source's receipt belongs to the template and its baseline proved.
std::expected<void, std::string> copy_artifacts(std::filesystem::path const& source, std::filesystem::path const& target,
    ImportBaseline const& baseline, std::string_view receipt_bytes)
{
    // The baseline is written from the parsed value, not copied as bytes. Its canonical form is
    // what verify_baseline hashed, so the file in the target still matches the digest in the
    // receipt, however the source file was spaced.
    auto baseline_bytes = canonical_bytes(baseline_json(baseline));
    if (!baseline_bytes)
        return std::unexpected(baseline_bytes.error());
    auto written = write_artifact(target / BASELINE_FILE, *baseline_bytes);
    if (!written)
        return written;
    written = write_artifact(target / RECEIPT_FILE, receipt_bytes);
    if (!written)
        return written;
    // The source record is read and checked after two files are written, so a refusal here leaves
    // the baseline and receipt in the target. A repeated preserve_import_artifacts clears them
    // first.
    auto source_bytes = import_transaction::read_regular(source / IMPORT_SOURCE_FILE, SOURCE_RECORD_CAP);
    if (!source_bytes)
        return std::unexpected(source_bytes.error());
    if (!is_import_source_record(*source_bytes, SourceDigits::LowerCase))
        return artifact_error(IMPORT_BASELINE_INVALID);
    return write_artifact(target / IMPORT_SOURCE_FILE, *source_bytes);
}

} // namespace

OrderedJson baseline_comparison_json(BaselineComparison const& comparison)
{
    return OrderedJson {
        { "templateInstanceId", comparison.template_instance_id },
        { "baselineDigest", comparison.baseline_digest },
        { "initialTemplateMarkdown", nullable_markdown(comparison.initial_template_markdown) },
        { "initialWorkflowMarkdown", nullable_markdown(comparison.initial_workflow_markdown) },
        { "currentTemplateMarkdown", nullable_markdown(comparison.current_template_markdown) },
        { "currentWorkflowMarkdown", nullable_markdown(comparison.current_workflow_markdown) },
        { "initialDependencyManifest", comparison.initial_dependency_manifest },
        { "changedFiles", comparison.changed_files },
        { "addedFiles", comparison.added_files },
        { "deletedFiles", comparison.deleted_files },
    };
}

std::expected<BaselineComparison, std::string> compare_baseline(std::filesystem::path const& template_dir,
    std::string_view template_instance_id, std::string_view baseline_digest)
{
    // The baseline is proven before the inventory is taken, so a wrong instance or digest fails
    // before the tree's files are hashed.
    auto baseline = verify_baseline(template_dir, template_instance_id, baseline_digest);
    if (!baseline)
        return std::unexpected(baseline.error());
    auto current = inventory(template_dir);
    if (!current)
        return std::unexpected(current.error());
    auto const before = by_path(baseline->files);
    auto const now = by_path(*current);
    BaselineComparison comparison { .template_instance_id = std::string(template_instance_id),
        .baseline_digest = std::string(baseline_digest),
        .initial_template_markdown = baseline->template_markdown,
        .initial_workflow_markdown = baseline->workflow_markdown,
        .current_template_markdown = {},
        .current_workflow_markdown = {},
        .initial_dependency_manifest = baseline->dependency_manifest,
        .changed_files = {},
        .added_files = {},
        .deleted_files = {} };
    // With a.md and b.md in the baseline, and b.md (new digest) and c.md in the folder now, this
    // loop reports b.md as changed and c.md as added, and the next one reports a.md as deleted. A
    // renamed file therefore shows up as one deletion and one addition.
    for (auto const& [path, file] : now) {
        auto const was = before.find(path);
        if (was == before.end())
            comparison.added_files.push_back(path);
        else if (was->second->sha256 != file->sha256 || was->second->size != file->size)
            comparison.changed_files.push_back(path);
    }
    for (auto const& [path, file] : before) {
        if (!now.contains(path))
            comparison.deleted_files.push_back(path);
    }
    auto template_md = markdown(template_dir, "TEMPLATE.md");
    if (!template_md)
        return std::unexpected(template_md.error());
    auto workflow_md = markdown(template_dir, "WORKFLOW.md");
    if (!workflow_md)
        return std::unexpected(workflow_md.error());
    comparison.current_template_markdown = std::move(*template_md);
    comparison.current_workflow_markdown = std::move(*workflow_md);
    return comparison;
}

std::expected<void, std::string> preserve_import_artifacts(std::filesystem::path const& source,
    std::filesystem::path const& target, std::string_view template_id, std::string_view template_instance_id)
{
    // Clearing first means that the early successes below also leave the target without artifacts.
    // Source and target must be different folders, or this step would remove the receipt that is
    // read next.
    auto cleared = clear_artifacts(target);
    if (!cleared)
        return cleared;
    auto receipt_kind = file_system::entry_kind(source / RECEIPT_FILE);
    if (!receipt_kind)
        return artifact_error(IMPORT_BASELINE_INVALID);
    if (*receipt_kind == file_system::EntryKind::Missing)
        return {};
    auto receipt_bytes = import_transaction::read_regular(source / RECEIPT_FILE, RECEIPT_CAP);
    if (!receipt_bytes)
        return std::unexpected(receipt_bytes.error());
    auto receipt = import_transaction::parse_receipt(*receipt_bytes);
    if (!receipt)
        return artifact_error(IMPORT_BASELINE_INVALID);
    // A receipt for another template or instance is no error: the call succeeds with nothing
    // carried over. A receipt that cannot be read or parsed does fail it.
    if (receipt->template_id != template_id || receipt->template_instance_id != template_instance_id)
        return {};
    // The expected digest comes from the receipt that will be carried, so the two files written to
    // the target agree with each other.
    auto baseline = verify_baseline(source, template_instance_id, receipt->baseline_digest);
    if (!baseline)
        return std::unexpected(baseline.error());
    return copy_artifacts(source, target, *baseline, *receipt_bytes);
}

std::expected<std::vector<std::string>, std::string> verified_import_artifact_paths(
    std::filesystem::path const& template_dir, std::string_view template_id, std::string_view template_instance_id)
{
    std::vector<std::string> present;
    for (auto const name : LISTING_ORDER) {
        auto kind = file_system::entry_kind(template_dir / name);
        if (!kind)
            return artifact_error(IMPORT_BASELINE_INVALID);
        if (*kind == file_system::EntryKind::Missing)
            continue;
        // The listing only reads, so an artifact's name held by a directory or link is an error
        // here and stays as it is.
        if (*kind == file_system::EntryKind::Directory || *kind == file_system::EntryKind::Link)
            return artifact_error(IMPORT_BASELINE_INVALID);
        present.emplace_back(name);
    }
    if (present.empty())
        return present;
    auto source_bytes = import_transaction::read_regular(template_dir / IMPORT_SOURCE_FILE, SOURCE_RECORD_CAP);
    if (!source_bytes)
        return std::unexpected(source_bytes.error());
    if (!is_import_source_record(*source_bytes, SourceDigits::AnyCase))
        return artifact_error(IMPORT_BASELINE_INVALID);
    // The source record has just been read, so a single name can only be that one. From here on
    // both receipt and baseline are required: two artifacts out of three fail at whichever is
    // absent. The possible answers are therefore an empty list, the source record alone, or all
    // three.
    if (present.size() == 1)
        return present;
    auto receipt_bytes = import_transaction::read_regular(template_dir / RECEIPT_FILE, RECEIPT_CAP);
    if (!receipt_bytes)
        return std::unexpected(receipt_bytes.error());
    auto receipt = import_transaction::parse_receipt(*receipt_bytes);
    // Stricter than preserve_import_artifacts: a receipt that names another template or instance
    // is an error here, since the folder claims these artifacts as its own.
    if (!receipt || receipt->template_id != template_id || receipt->template_instance_id != template_instance_id)
        return artifact_error(IMPORT_BASELINE_INVALID);
    auto baseline = verify_baseline(template_dir, template_instance_id, receipt->baseline_digest);
    if (!baseline)
        return std::unexpected(baseline.error());
    return present;
}

} // namespace template_package_broker::import_baseline
