/*
 * Measures a skill folder against its limits and, when a digest is given, compares the folder's
 * content with it. validate_native_skill_tree_preserving picks the limits, then walk_skill_folder
 * recurses and count_skill_file adds each file to one shared SkillTreeWalk. Only after that does
 * skill_tree_files gather the records that skill_tree_digest hashes, so hashing starts on a folder
 * already found within its limits. The first failure ends the work, as a capacity text or a broker
 * code.
 */
#include "template_package_broker/skills/skill_tree.h"

#include "file_system/file_system.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_files.h"
#include "template_package_broker/package/package_limits.h"
#include "template_package_broker/skills/skill_capacity.h"

#include <algorithm>

namespace template_package_broker {

namespace fs = std::filesystem;

namespace {

// One object is passed by reference through the recursion, so the counters cover the whole tree,
// not a single folder. The initial limits are those for a skill without a digest.
struct SkillTreeWalk {
    std::uint64_t entry_limit = package::limits::MAX_SKILL_FOLDER_ENTRIES;
    std::uint64_t file_limit = MAX_SKILL_FILE_BYTES;
    // Files and folders alike, without the skill folder itself.
    std::uint64_t entries = 0;
    std::uint64_t files = 0;
    std::uint64_t total = 0;
    // Remembered for the lower total limit, which is applied once the walk is over.
    bool large_file = false;
};

} // namespace

static std::expected<void, std::string> count_skill_file(SkillTreeWalk& walk, std::uint64_t size)
{
    ++walk.files;
    // NB: Only a proven skill has a file limit of its own; otherwise the entry limit bounds the files.
    if (walk.entry_limit > package::limits::MAX_SKILL_FOLDER_ENTRIES && walk.files > MAX_PROVEN_SKILL_FILES)
        return std::unexpected(skill_capacity_error("fileCount", walk.files, MAX_PROVEN_SKILL_FILES));
    if (size > walk.file_limit)
        return std::unexpected(skill_capacity_error("fileBytes", size, walk.file_limit));
    walk.large_file = walk.large_file || size > MAX_SKILL_FILE_BYTES;
    // Tested before adding, because a wrapped sum would look small and pass the limit below.
    if (walk.total > UINT64_MAX - size)
        return package_error(TOTAL_SIZE_EXCEEDED);
    walk.total += size;
    if (walk.total > MAX_SKILL_TREE_BYTES)
        return std::unexpected(skill_capacity_error("extractedBytes", walk.total, MAX_SKILL_TREE_BYTES));
    return {};
}

static std::expected<void, std::string> walk_skill_folder(SkillTreeWalk& walk, fs::path const& folder, std::uint64_t depth)
{
    // Checked before the listing, so even an empty folder too deep is refused.
    if (depth > MAX_SKILL_TREE_DEPTH)
        return std::unexpected(skill_capacity_error("maxDepth", depth, MAX_SKILL_TREE_DEPTH));
    // Asked once per folder, so a cancel is noticed between listings, not between the files of one
    // folder.
    if (auto checked = foundation::execution_cancel::check(); !checked)
        return checked;
    auto const listed = file_system::list_directory(folder);
    if (!listed)
        return package_error(STAGE_FAILED);
    for (auto const& entry : *listed) {
        auto const path = folder / entry.name;
        auto const info = file_system::entry_info(path);
        // An entry that was listed but is now missing means the folder is changing, and its counts
        // would not hold.
        if (!info || info->kind == file_system::EntryKind::Missing)
            return package_error(STAGE_FAILED);
        if (info->kind == file_system::EntryKind::Link)
            return package_error(SYMLINK_FORBIDDEN);
        // The count includes the entry that breaks the limit: with 500 allowed, the 501st reports
        // "entryCount:501:500".
        if (++walk.entries > walk.entry_limit)
            return std::unexpected(skill_capacity_error("entryCount", walk.entries, walk.entry_limit));
        switch (info->kind) {
        case file_system::EntryKind::Directory:
            // The skill folder is depth 0, so a folder at depth 16 is still listed and one at 17
            // reports "maxDepth:17:16".
            if (auto walked = walk_skill_folder(walk, path, depth + 1); !walked)
                return walked;
            continue;
        case file_system::EntryKind::RegularFile:
            if (auto counted = count_skill_file(walk, info->size); !counted)
                return counted;
            continue;
        // Missing and Link have returned above and only complete the switch; Other is what ends
        // here.
        case file_system::EntryKind::Missing:
        case file_system::EntryKind::Link:
        case file_system::EntryKind::Other: return package_error(NON_REGULAR_FILE);
        }
    }
    return {};
}

std::expected<std::string, std::string> skill_tree_digest(std::span<TemplatePackageFile const> files)
{
    // The hash covers the exact text, so the order of records and keys counts. Nothing is sorted
    // here, and an empty span hashes "[]".
    OrderedJson list = OrderedJson::array();
    for (auto const& file : files) {
        // Checked here because the JSON writer would refuse such a text by throwing.
        if (!utf8::is_valid(file.path) || !utf8::is_valid(file.sha256))
            return package_error(MANIFEST_INVALID);
        list.push_back(package_file_json(file));
    }
    return sha256_digest(list.dump());
}

// The records of the folder's files, the top-level manifest.json among them, sorted by path.
static std::expected<std::vector<TemplatePackageFile>, std::string> skill_tree_files(fs::path const& skill_dir)
{
    std::vector<TemplatePackageFile> files;
    if (auto collected = collect_package_files_inner(skill_dir, skill_dir, files, ImportRecordHashing::Unbounded);
        !collected)
        return std::unexpected(std::move(collected.error()));
    // The top-level manifest is added separately, and the sort below moves it into place. Having
    // none is no error: the records then go without it.
    auto const manifest = skill_dir / PACKAGE_MANIFEST_NAME;
    auto const info = file_system::entry_info(manifest);
    if (!info)
        return package_error(STAGE_FAILED);
    if (info->kind == file_system::EntryKind::RegularFile) {
        auto bytes = foundation::execution_cancel::read_file(manifest);
        if (!bytes)
            return bytes.error() == CANCELLED ? package_error(CANCELLED) : package_error(STAGE_FAILED);
        // The size is taken from the bytes read, not from the earlier look at the file, so size
        // and hash describe the same content.
        files.push_back({ std::string(PACKAGE_MANIFEST_NAME), bytes->size(), sha256_digest(*bytes) });
    }
    std::ranges::sort(files, {}, &TemplatePackageFile::path);
    return files;
}

std::expected<void, std::string> validate_native_skill_tree_preserving(
    fs::path const& skill_dir, std::optional<std::string> const& existing_digest)
{
    SkillTreeWalk walk;
    // A digest widens the limits before it is proven; a folder that does not match it still fails
    // at the comparison below.
    if (existing_digest) {
        walk.entry_limit = package::limits::MAX_PROVEN_SKILL_FOLDER_ENTRIES;
        walk.file_limit = MAX_PROVEN_SKILL_FILE_BYTES;
    }
    if (auto walked = walk_skill_folder(walk, skill_dir, 0); !walked)
        return walked;
    // Has to wait for the walk's end, since the large file may come last: 15 MiB of small files
    // pass until a 12 MiB file makes the total 27 MiB, over the 20 MiB allowed.
    if (walk.large_file && walk.total > MAX_SKILL_TREE_BYTES_WITH_LARGE_FILE)
        return std::unexpected(skill_capacity_error("extractedBytes", walk.total, MAX_SKILL_TREE_BYTES_WITH_LARGE_FILE));
    if (!existing_digest)
        return {};
    auto const files = skill_tree_files(skill_dir);
    if (!files)
        return std::unexpected(files.error());
    // A malformed digest counts as a mismatch. An error in gathering the records is reported ahead
    // of it.
    if (!is_sha256_digest(*existing_digest))
        return package_error(DIGEST_MISMATCH);
    auto const digest = skill_tree_digest(*files);
    if (!digest)
        return std::unexpected(digest.error());
    if (*digest != *existing_digest)
        return package_error(DIGEST_MISMATCH);
    return {};
}

} // namespace template_package_broker
