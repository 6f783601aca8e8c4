/*
 * Records the state of a template tree at import and later proves that such a record is still the
 * one that was made. capture_baseline holds the tree once, reads the manifest, the two markdown
 * texts and a sorted inventory through it, and hashes the canonical bytes of the result.
 * verify_baseline goes the other way: it parses the stored record, writes it canonically again,
 * compares the digest and then checks the file entries. The inventory walk descends through held
 * folders and adds to one file list and one running total, against which the limits are checked.
 */
#include "template_package_broker/import_baseline/import_baseline.h"

#include "file_system/file_system.h"
#include "support/strict_json.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"

#include <algorithm>
#include <array>
#include <limits>

namespace template_package_broker::import_baseline {

namespace {

namespace guards = import_transaction;

constexpr std::array<std::string_view, 6> BASELINE_FIELDS = { "schemaVersion", "templateInstanceId",
    "templateMarkdown", "workflowMarkdown", "dependencyManifest", "files" };
constexpr std::array<std::string_view, 3> BASELINE_FILE_FIELDS = { "path", "sha256", "size" };
constexpr std::uint64_t DEPENDENCY_MANIFEST_CAP = 1'048'576;
// The manifest keeps the package reader's nesting bound one level down inside the baseline object.
constexpr std::size_t BASELINE_JSON_DEPTH = MAX_PACKAGE_JSON_DEPTH + 1;

std::unexpected<std::string> baseline_error(std::string_view code) { return std::unexpected(std::string(code)); }

// Null and "" give different canonical bytes, so the baseline digest tells an absent markdown file
// from an empty one.
Json nullable_text(std::optional<std::string> const& text)
{
    if (!text)
        return nullptr;
    return *text;
}

// Checks the fields and their types only. Whether the path, size and digest are acceptable is
// decided by check_baseline_entry, after verify_baseline has compared the digest of the whole
// record.
std::expected<BaselineFile, std::string> read_baseline_file(Json const& value)
{
    auto record = strict_json::Record::open(value, BASELINE_FILE_FIELDS, strict_json::RecordShape::ObjectOrArray);
    if (!record)
        return std::unexpected(record.error());
    auto path = strict_json::required_field(*record, "path", strict_json::read_text);
    auto sha256 = strict_json::required_field(*record, "sha256", strict_json::read_text);
    auto size = strict_json::required_field(*record, "size", strict_json::read_u64);
    if (!path)
        return std::unexpected(path.error());
    if (!sha256)
        return std::unexpected(sha256.error());
    if (!size)
        return std::unexpected(size.error());
    return BaselineFile { std::move(*path), std::move(*sha256), *size };
}

std::expected<std::vector<BaselineFile>, std::string> read_baseline_files(Json const& value)
{
    if (!value.is_array())
        return std::unexpected(std::string("`files` is not a list"));
    std::vector<BaselineFile> files;
    files.reserve(value.size());
    // The list's order is kept as it stands, because it is part of the hashed bytes and
    // check_baseline_entry tests it later.
    for (auto const& element : value) {
        auto file = read_baseline_file(element);
        if (!file)
            return std::unexpected(file.error());
        files.push_back(std::move(*file));
    }
    return files;
}

// Rules 1 to 5 of one proven baseline entry, against the entry before it.
std::expected<void, std::string> check_baseline_entry(BaselineFile const& file, BaselineFile const* previous)
{
    auto normalized = package::package_path::normalize_package_path(file.path, package::package_path::PACKAGE_DEPTH_LIMIT);
    if (!normalized)
        return std::unexpected(normalized.error());
    // The path must already be in normal form, since a record that needs rewriting is refused, not
    // repaired. The strict "<" demands ascending order and rules out duplicates at once: a.md
    // followed by a.md fails as surely as b.md followed by a.md.
    bool const sound = *normalized == file.path && package::package_path::is_portable_template_entry(file.path)
        && file.size <= MAX_INVENTORY_FILE_BYTES && is_sha256_digest(file.sha256)
        && (previous == nullptr || previous->path < file.path);
    if (!sound)
        return baseline_error(IMPORT_BASELINE_INVALID);
    return {};
}

// The proven digest of the file when it still has the proven size and is a regular file within the cap; the
// markdown texts are rewritten after they are proven, so they never count.
std::optional<HashedFile> proven_digest(file_system::HeldFolder const& folder, std::string const& name,
    std::string_view package_path, ProvenDigests const* proven)
{
    if (proven == nullptr || package_path == "TEMPLATE.md" || package_path == "WORKFLOW.md")
        return std::nullopt;
    auto const known = proven->find(package_path);
    // Having no usable digest is not a failure: on nothing returned, add_inventory_file reads and
    // hashes the file itself.
    if (known == proven->end() || !is_sha256_digest(known->second.sha256))
        return std::nullopt;
    // The content is not read again: kind and size are all that is compared with the file on disk.
    // The caller may therefore pass only digests of files it knows to be unchanged since they were
    // hashed.
    auto info = folder.entry_info(name);
    if (!info || info->kind != file_system::EntryKind::RegularFile || info->size != known->second.size
        || info->size > MAX_INVENTORY_FILE_BYTES)
        return std::nullopt;
    return HashedFile { info->size, known->second.sha256 };
}

std::expected<void, std::string> add_inventory_file(file_system::HeldFolder const& folder, std::string const& name,
    std::string package_path, std::vector<BaselineFile>& files, std::uint64_t& total, ProvenDigests const* proven)
{
    // Tested before the hashing, so the file that would exceed the count is not read at all.
    if (files.size() >= MAX_INVENTORY_FILES)
        return baseline_error(FILE_COUNT_EXCEEDED);
    auto hashed = [&]() -> std::expected<HashedFile, std::string> {
        if (auto known = proven_digest(folder, name, package_path, proven))
            return std::move(*known);
        return guards::hash_regular_at(folder, name, MAX_INVENTORY_FILE_BYTES);
    }();
    if (!hashed)
        return std::unexpected(hashed.error());
    // The first test keeps the sum in the second from wrapping. With the total 5 below the 64-bit
    // maximum and a file of 6 bytes, the sum would come out as 0 and pass the limit; 6 > 5 refuses
    // it first.
    if (hashed->bytes > std::numeric_limits<std::uint64_t>::max() - total
        || total + hashed->bytes > MAX_INVENTORY_TOTAL_BYTES)
        return baseline_error(TOTAL_SIZE_EXCEEDED);
    total += hashed->bytes;
    // The path is moved only here, because the digest look-up above still views it.
    files.push_back(BaselineFile { std::move(package_path), std::move(hashed->digest), hashed->bytes });
    return {};
}

// The tree's folder held, reached as the guards reach it: a link on the way, or in its place, refuses it.
std::expected<file_system::HeldFolder, std::string> hold_tree(std::filesystem::path const& tree)
{
    auto folder_ok = guards::require_directory(tree);
    if (!folder_ok)
        return std::unexpected(folder_ok.error());
    auto entry = hold_parent(tree);
    if (!entry)
        return baseline_error(IMPORT_RECOVERY_REQUIRED);
    auto held = entry->parent.folder_below(entry->name);
    // The folder is opened by name below its held parent. A link that took its place after
    // require_directory looked is reported as ELOOP and refused like one found earlier.
    if (!held)
        return baseline_error(held.error().error_number == ELOOP ? SYMLINK_FORBIDDEN : IMPORT_RECOVERY_REQUIRED);
    return std::move(*held);
}

} // namespace

// Used for the baseline record and for portable_tree_digest, both of which are hashed. A renamed,
// added or dropped key changes the digests and stops baselines already on disk from verifying.
Json baseline_file_json(BaselineFile const& file)
{
    return Json { { "path", file.path }, { "sha256", file.sha256 }, { "size", file.size } };
}

Json baseline_json(ImportBaseline const& baseline)
{
    Json files = Json::array();
    for (auto const& file : baseline.files)
        files.push_back(baseline_file_json(file));
    // These members are the hashed form of a baseline and must match BASELINE_FIELDS, by which
    // parse_baseline reads them back.
    return Json {
        { "schemaVersion", baseline.schema_version },
        { "templateInstanceId", baseline.template_instance_id },
        { "templateMarkdown", nullable_text(baseline.template_markdown) },
        { "workflowMarkdown", nullable_text(baseline.workflow_markdown) },
        { "dependencyManifest", baseline.dependency_manifest },
        { "files", std::move(files) },
    };
}

// Proves the shape of the record and nothing more: another schema version, unsorted paths or a
// malformed digest still parse. The errors here are descriptive texts, not broker codes;
// verify_baseline replaces them with IMPORT_BASELINE_INVALID.
std::expected<ImportBaseline, std::string> parse_baseline(std::string_view bytes)
{
    auto value = strict_json::parse(bytes, BASELINE_JSON_DEPTH);
    if (!value)
        return std::unexpected(std::string(strict_json::describe(value.error())));
    auto record = strict_json::Record::open(*value, BASELINE_FIELDS, strict_json::RecordShape::ObjectOrArray);
    if (!record)
        return std::unexpected(record.error());
    auto version = strict_json::required_field(*record, "schemaVersion", strict_json::read_u8);
    auto instance = strict_json::required_field(*record, "templateInstanceId", strict_json::read_text);
    auto template_md = strict_json::nullable_field(*record, "templateMarkdown", strict_json::read_text);
    auto workflow_md = strict_json::nullable_field(*record, "workflowMarkdown", strict_json::read_text);
    auto manifest = strict_json::required_member(*record, "dependencyManifest");
    auto files_member = strict_json::required_member(*record, "files");
    if (!version || !instance || !template_md || !workflow_md)
        return std::unexpected(std::string("a baseline field has the wrong type or is missing"));
    if (!manifest || !files_member)
        return std::unexpected(std::string("missing baseline field"));
    auto files = read_baseline_files(**files_member);
    if (!files)
        return std::unexpected(files.error());
    // The manifest is copied out as a plain JSON value, because `value`, which holds it, ends with
    // this call.
    return ImportBaseline { .schema_version = *version,
        .template_instance_id = std::move(*instance),
        .template_markdown = std::move(*template_md),
        .workflow_markdown = std::move(*workflow_md),
        .dependency_manifest = **manifest,
        .files = std::move(*files) };
}

namespace {

// One folder of the walk, held. `relative` is the folder below the root and `joined` its components joined with
// "/" (nothing when one of them is not UTF-8): carried down instead of taken apart from the whole paths again for
// every entry, which cost more than listing the entry itself in a tree of thousands of files.
std::expected<void, std::string> walk_below(file_system::HeldFolder const& folder, bool outside_root,
    std::filesystem::path const& relative, std::optional<std::string> const& joined, std::vector<BaselineFile>& files,
    std::uint64_t& total, ProvenDigests const* proven)
{
    auto entries = folder.list();
    if (!entries)
        return baseline_error(IMPORT_BASELINE_INVALID);
    // A fixed order makes the outcome independent of how the file system lists the folder,
    // including which of several bad entries is reported.
    std::sort(entries->begin(), entries->end(),
        [](file_system::DirectoryEntry const& a, file_system::DirectoryEntry const& b) { return a.name < b.name; });
    // An empty folder outside the root passes, as there is no entry whose path would have to be
    // expressed below the root.
    if (!entries->empty() && outside_root)
        return baseline_error(PATH_INVALID);
    for (auto const& entry : *entries) {
        auto const entry_relative = relative / entry.name;
        // This filter comes before every other test on the entry, so a link or an unreadable name
        // that is not portable is skipped instead of failing the walk, and a folder that is not
        // portable is not entered.
        if (!package::package_path::is_portable_template_entry(entry_relative))
            continue;
        if (entry.kind == file_system::EntryKind::Link)
            return baseline_error(SYMLINK_FORBIDDEN);
        std::optional<std::string> entry_joined;
        // Below "docs" the entry a.md becomes "docs/a.md"; at the root, where `joined` is empty,
        // it stays "a.md" without a leading slash.
        if (joined && utf8::is_valid(entry.name))
            entry_joined = joined->empty() ? entry.name : *joined + '/' + entry.name;
        if (!entry_joined)
            return baseline_error(PATH_INVALID);
        auto package
            = package::package_path::normalize_package_path(*entry_joined, package::package_path::PACKAGE_DEPTH_LIMIT);
        if (!package)
            return std::unexpected(package.error());
        if (entry.kind != file_system::EntryKind::Directory) {
            if (auto added = add_inventory_file(folder, entry.name, std::move(*package), files, total, proven); !added)
                return added;
            continue;
        }
        auto folder_ok = guards::require_directory_at(folder, entry.name);
        if (!folder_ok)
            return folder_ok;
        // The subfolder is opened through the folder already held, not by its full path, so a
        // rename higher up during the walk cannot lead it into another tree.
        auto below = folder.folder_below(entry.name);
        if (!below)
            return baseline_error(below.error().error_number == ELOOP ? SYMLINK_FORBIDDEN : IMPORT_RECOVERY_REQUIRED);
        // Only the starting folder can lie outside the root, hence the false. `files` and `total`
        // are passed on by reference, so the limits cover the whole tree and not each folder.
        if (auto added = walk_below(*below, false, entry_relative, entry_joined, files, total, proven); !added)
            return added;
    }
    return {};
}

std::expected<void, std::string> walk_held(file_system::HeldFolder const& held, std::filesystem::path const& relative,
    std::vector<BaselineFile>& files, std::uint64_t& total, ProvenDigests const* proven)
{
    // The root's own components are compared whole: empty and "." steps carry no name.
    std::optional<std::string> joined = std::string();
    for (auto const& step : relative) {
        if (step.empty() || step == ".")
            continue;
        if (!utf8::is_valid(step.native())) {
            // The failure is not reported yet: walk_below refuses the missing path at the first
            // portable entry, so a folder without one still succeeds.
            joined.reset();
            break;
        }
        if (!joined->empty())
            joined->push_back('/');
        *joined += step.native();
    }
    // For the root /t, the folder /t/docs gives "docs" and is inside, while /u gives "../u" and is
    // outside. The relative path is empty when none can be formed, as between an absolute and a
    // relative path.
    bool const outside_root = relative.empty() || *relative.begin() == "..";
    // The root itself arrives as "."; replacing it with an empty path makes its entries "a.md"
    // instead of "./a.md" for the portability test.
    return walk_below(held, outside_root, relative == "." ? std::filesystem::path() : relative, joined, files, total,
        proven);
}

std::expected<std::vector<BaselineFile>, std::string> inventory_held(
    file_system::HeldFolder const& tree, ProvenDigests const* proven)
{
    std::vector<BaselineFile> files;
    std::uint64_t total = 0;
    auto walked = walk_held(tree, ".", files, total, proven);
    if (!walked)
        return std::unexpected(walked.error());
    // Sorting each folder is not enough for an order by whole path. The walk visits the folder "a"
    // before the file "a-b.md", yet "a-b.md" sorts before "a/x.md", because "-" is a smaller byte
    // than "/". check_baseline_entry demands the order by whole path.
    std::stable_sort(files.begin(), files.end(), [](BaselineFile const& a, BaselineFile const& b) { return a.path < b.path; });
    return files;
}

std::expected<std::optional<std::string>, std::string> markdown_held(
    file_system::HeldFolder const& tree, std::string const& name)
{
    auto info = tree.entry_info(name);
    if (!info)
        return baseline_error(IMPORT_BASELINE_INVALID);
    // A missing file is a valid answer, not an error; capture_baseline decides whether both texts
    // may be absent.
    if (info->kind == file_system::EntryKind::Missing)
        return std::optional<std::string>();
    auto bytes = guards::read_regular_at(tree, name, MAX_INVENTORY_FILE_BYTES);
    if (!bytes)
        return std::unexpected(bytes.error());
    // The text goes into a JSON record, and canonical_bytes refuses strings that are not UTF-8.
    if (!utf8::is_valid(*bytes))
        return baseline_error(IMPORT_BASELINE_INVALID);
    return std::optional<std::string>(std::move(*bytes));
}

} // namespace

// Appends to the caller's `files` and `total`, so several calls can share one set of limits.
// Unlike inventory, it does not sort the list by path at the end, and a failed walk leaves the
// entries added so far.
std::expected<void, std::string> inventory::walk(std::filesystem::path const& root, std::filesystem::path const& folder,
    std::vector<BaselineFile>& files, std::uint64_t& total, ProvenDigests const* proven)
{
    auto held = hold_tree(folder);
    if (!held)
        return std::unexpected(held.error());
    return walk_held(*held, folder.lexically_relative(root), files, total, proven);
}

std::expected<std::vector<BaselineFile>, std::string> inventory(
    std::filesystem::path const& tree, ProvenDigests const* proven)
{
    auto held = hold_tree(tree);
    if (!held)
        return std::unexpected(held.error());
    return inventory_held(*held, proven);
}

std::expected<std::optional<std::string>, std::string> markdown(std::filesystem::path const& tree, std::string_view name)
{
    // Each call holds the tree anew; capture_baseline uses markdown_held instead, to stay on the
    // one it already holds.
    auto held = hold_tree(tree);
    if (!held)
        return std::unexpected(held.error());
    return markdown_held(*held, std::string(name));
}

std::expected<CapturedBaseline, std::string> capture_baseline(
    std::filesystem::path const& tree, std::string_view template_instance_id, ProvenDigests const* proven)
{
    if (!is_template_instance_id(template_instance_id))
        return baseline_error(IMPORT_BASELINE_INVALID);
    // Every read below goes through the one held tree, so a link swapped in for it midway changes nothing read.
    auto held = hold_tree(tree);
    if (!held)
        return std::unexpected(held.error());
    auto manifest_bytes = guards::read_regular_at(*held, "template-dependencies.json", DEPENDENCY_MANIFEST_CAP);
    if (!manifest_bytes)
        return std::unexpected(manifest_bytes.error());
    // The typed reading serves as a check of the manifest and its schema version. The baseline
    // stores the plain JSON parsed from the same bytes further down, so what is checked and what
    // is recorded come from one read.
    auto typed = read_dependency_manifest(*manifest_bytes);
    if (!typed || typed->schema_version != 1)
        return baseline_error(MANIFEST_INVALID);
    auto template_md = markdown_held(*held, "TEMPLATE.md");
    if (!template_md)
        return std::unexpected(template_md.error());
    auto workflow_md = markdown_held(*held, "WORKFLOW.md");
    if (!workflow_md)
        return std::unexpected(workflow_md.error());
    auto manifest = strict_json::parse(*manifest_bytes, MAX_PACKAGE_JSON_DEPTH);
    if (!manifest)
        return baseline_error(MANIFEST_INVALID);
    auto files = inventory_held(*held, proven);
    if (!files)
        return std::unexpected(files.error());
    CapturedBaseline captured { .baseline = { .schema_version = 1,
        .template_instance_id = std::string(template_instance_id),
        .template_markdown = std::move(*template_md),
        .workflow_markdown = std::move(*workflow_md),
        .dependency_manifest = std::move(*manifest),
        .files = std::move(*files) },
        .digest = {} };
    // One of the two texts is enough, but a tree with neither cannot be given a baseline.
    if (!captured.baseline.template_markdown && !captured.baseline.workflow_markdown)
        return baseline_error(IMPORT_BASELINE_INVALID);
    auto bytes = canonical_bytes(baseline_json(captured.baseline));
    if (!bytes)
        return std::unexpected(bytes.error());
    // verify_baseline reads the stored file under the same cap, so a larger record is refused now
    // and not when it is first needed.
    if (bytes->size() > MAX_BASELINE_BYTES)
        return baseline_error(FILE_TOO_LARGE);
    captured.digest = sha256_digest(*bytes);
    return captured;
}

// Proves the record and not the tree: the files it lists are not opened, so a template edited
// since its import still verifies. Finding such edits is the work of compare_baseline. The
// instance must agree in three places: the folder's own identifier, the caller's argument and the
// record.
std::expected<ImportBaseline, std::string> verify_baseline(std::filesystem::path const& template_dir,
    std::string_view template_instance_id, std::string_view baseline_digest)
{
    auto folder_ok = guards::require_directory(template_dir);
    if (!folder_ok)
        return std::unexpected(folder_ok.error());
    auto native = native_instance_id(template_dir);
    if (!native)
        return std::unexpected(native.error());
    if (*native != template_instance_id || !is_sha256_digest(baseline_digest))
        return baseline_error(IMPORT_BASELINE_INVALID);
    auto bytes = guards::read_regular(template_dir / BASELINE_FILE, MAX_BASELINE_BYTES);
    if (!bytes)
        return std::unexpected(bytes.error());
    auto baseline = parse_baseline(*bytes);
    if (!baseline || baseline->schema_version != 1 || baseline->template_instance_id != template_instance_id)
        return baseline_error(IMPORT_BASELINE_INVALID);
    // The digest is taken over the value written again in canonical form, not over the file's
    // bytes. Extra white space or another key order in the file does no harm, while a changed
    // value, or a changed order of the `files` list, alters the digest.
    auto canonical = canonical_bytes(baseline_json(*baseline));
    if (!canonical)
        return std::unexpected(canonical.error());
    if (sha256_digest(*canonical) != baseline_digest || baseline->files.size() > MAX_INVENTORY_FILES)
        return baseline_error(IMPORT_BASELINE_INVALID);
    // A matching digest shows that the record is the expected one, not that its entries keep the
    // rules, so each is still checked. The first has no predecessor to be compared with.
    for (std::size_t i = 0; i < baseline->files.size(); ++i) {
        auto checked = check_baseline_entry(baseline->files[i], i == 0 ? nullptr : &baseline->files[i - 1]);
        if (!checked)
            return std::unexpected(checked.error());
    }
    return baseline;
}

// Depends on the path, digest and size of each portable file and on nothing else, so times, modes
// and empty folders do not count. The sorted inventory makes equal trees give equal digests
// wherever they stand; a tree without portable files hashes the two bytes "[]".
std::expected<std::string, std::string> portable_tree_digest(std::filesystem::path const& tree)
{
    auto files = inventory(tree);
    if (!files)
        return std::unexpected(files.error());
    Json array = Json::array();
    for (auto const& file : *files)
        array.push_back(baseline_file_json(file));
    auto bytes = canonical_bytes(array);
    if (!bytes)
        return baseline_error(IMPORT_BASELINE_INVALID);
    return sha256_digest(*bytes);
}

} // namespace template_package_broker::import_baseline
