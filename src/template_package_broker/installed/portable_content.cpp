#include "template_package_broker/installed/portable_content.h"

#include "file_system/file_system.h"
#include "file_system/file_system_read.h"
#include "support/atomic_file.h"
#include "support/unicode.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_files.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/foundation/regular_file_reads.h"

#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace template_package_broker {

static std::expected<void, std::string> portable_error(std::string_view code)
{
    return std::unexpected(std::string(code));
}

static std::expected<void, std::string> portable_make_folders(
    std::filesystem::path const& folder, PortableDestination destination = PortableDestination::Kept)
{
    // NB: A scratch tree is removed once its archive is written and flushed, so its folders are never flushed: a
    // flush of each new folder would commit the file system's journal once per folder.
    bool const made = destination == PortableDestination::Scratch ? file_system::make_directories(folder, S_IRWXU).has_value()
                                                                  : file_system::make_directories_durable(folder, S_IRWXU).has_value();
    if (!made)
        return portable_error(STAGE_FAILED);
    return {};
}

// Creates or truncates the target; a link there is refused rather than followed.
static std::expected<void, std::string> portable_write_text(std::filesystem::path const& target, std::string_view text)
{
    file_system::FileHandle file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.is_open() || !file_system::write_all(file, text))
        return portable_error(STAGE_FAILED);
    return {};
}

static std::expected<void, std::string> portable_copy_markdown(
    std::filesystem::path const& source, std::filesystem::path const& target)
{
    auto text = read_regular_no_follow(source, MAX_COLLECTED_FILE_BYTES);
    if (!text && text.error() == RegularReadError::Cancelled)
        return portable_error(CANCELLED);
    if (!text || !utf8::is_valid(*text))
        return portable_error(STAGE_FAILED);
    return portable_write_text(target, strip_template_lineage(*text));
}

static std::expected<void, std::string> portable_copy_one_file(
    std::filesystem::path const& source, std::filesystem::path const& target)
{
    auto copied = foundation::execution_cancel::copy_file(source, target);
    if (!copied)
        return std::unexpected(std::move(copied.error()));
    return {};
}

// What a walk keeps for the files of one folder: whether their target folder is made and, once a file moves,
// both folders open, so that every file after it moves by name instead of by two whole paths resolved again.
struct FolderTransfer {
    bool target_made = false;
    bool opened = false;
    file_system::FileHandle from;
    file_system::FileHandle to;
};

static file_system::FileHandle open_folder(std::filesystem::path const& path)
{
    auto opened = file_system::open_folder_for_reading(path);
    return opened ? std::move(*opened) : file_system::FileHandle();
}

// NB: A move that the file system refuses (another file system, no RENAME_NOREPLACE, anything at the target) is
// retried as a copy, whose checks and errors then decide. A copy goes by name between the two open folders as well;
// only when either folder cannot be opened are the whole paths used.
static std::expected<void, std::string> portable_transfer_one_file(file_system::DirectoryEntry const& entry,
    std::filesystem::path const& source, std::filesystem::path const& target, PortableTransfer transfer,
    FolderTransfer& folders)
{
    if (!folders.opened) {
        folders.opened = true;
        folders.from = open_folder(source.parent_path());
        folders.to = open_folder(target.parent_path());
    }
    bool const by_name = folders.from.is_open() && folders.to.is_open();
    if (transfer == PortableTransfer::Copy && by_name) {
        auto copied = foundation::execution_cancel::copy_file_at(folders.from.fd(), entry.name, folders.to.fd(), entry.name);
        if (!copied)
            return std::unexpected(std::move(copied.error()));
        return {};
    }
    if (transfer == PortableTransfer::Move && entry.kind == file_system::EntryKind::RegularFile) {
        bool const moved = by_name
            ? file_system::move_file_unflushed_at(folders.from.fd(), entry.name, folders.to.fd(), entry.name, target)
                  .has_value()
            : file_system::move_file_unflushed(source, target).has_value();
        if (moved)
            return {};
    }
    return portable_copy_one_file(source, target);
}

// The entry's "/"-joined tree path in NFC, the key the retired set is looked up with; nothing when a component is
// not UTF-8.
static std::optional<std::string> portable_lookup_key(std::filesystem::path const& tree_path)
{
    std::string joined;
    for (auto const& component : tree_path) {
        auto const& name = component.native();
        if (name.empty())
            continue;
        if (!utf8::is_valid(name))
            return std::nullopt;
        if (!joined.empty())
            joined += '/';
        joined += name;
    }
    return unicode::to_nfc(joined);
}

static std::expected<void, std::string> portable_walk(std::filesystem::path const& folder,
    std::filesystem::path const& destination_root, std::filesystem::path const& tree_path,
    RetiredAttachmentSet const& retired, PortableTransfer transfer, PortableDestination destination);

// The target folder of the walk's files is made for the first file that goes there, not looked up again for
// every file after it.
static std::expected<void, std::string> portable_copy_entry(file_system::DirectoryEntry const& entry,
    std::filesystem::path const& folder, std::filesystem::path const& destination_root,
    std::filesystem::path const& tree_path, RetiredAttachmentSet const& retired, PortableTransfer transfer,
    PortableDestination destination, FolderTransfer& folders)
{
    using file_system::EntryKind;
    if (entry.kind == EntryKind::Link)
        return portable_error(SYMLINK_FORBIDDEN);
    auto const entry_tree_path = tree_path / entry.name;
    auto const key = portable_lookup_key(entry_tree_path);
    if (!key)
        return portable_error(PATH_INVALID);
    bool const is_folder = entry.kind == EntryKind::Directory;
    if (!retired.empty() && retired.contains(*key)) {
        if (is_folder)
            return portable_error(PATH_INVALID);
        return {};
    }
    if (auto checked = package::package_path::normalize_package_path(*key, package::package_path::PACKAGE_DEPTH_LIMIT); !checked)
        return std::unexpected(std::move(checked.error()));
    if (!package::package_path::is_portable_template_entry(entry_tree_path))
        return {};
    auto const target = destination_root / entry_tree_path;
    if (is_folder) {
        if (auto made = portable_make_folders(target, destination); !made)
            return made;
        return portable_walk(folder / entry.name, destination_root, entry_tree_path, retired, transfer, destination);
    }
    if (!folders.target_made) {
        if (auto made = portable_make_folders(target.parent_path(), destination); !made)
            return made;
        folders.target_made = true;
    }
    if (*key == "TEMPLATE.md" || *key == "WORKFLOW.md")
        return portable_copy_markdown(folder / entry.name, target);
    return portable_transfer_one_file(entry, folder / entry.name, target, transfer, folders);
}

static std::expected<void, std::string> portable_walk(std::filesystem::path const& folder,
    std::filesystem::path const& destination_root, std::filesystem::path const& tree_path,
    RetiredAttachmentSet const& retired, PortableTransfer transfer, PortableDestination destination)
{
    if (auto checked = foundation::execution_cancel::check(); !checked)
        return checked;
    auto entries = file_system::list_directory(folder);
    if (!entries)
        return portable_error(STAGE_FAILED);
    FolderTransfer folders;
    for (auto const& entry : *entries) {
        if (auto checked = foundation::execution_cancel::check(); !checked)
            return checked;
        if (auto copied
            = portable_copy_entry(entry, folder, destination_root, tree_path, retired, transfer, destination, folders);
            !copied)
            return copied;
    }
    return {};
}

std::expected<void, std::string> copy_portable_template_content_filtered(std::filesystem::path const& folder,
    std::filesystem::path const& destination_root, std::filesystem::path const& tree_path,
    RetiredAttachmentSet const& retired)
{
    return portable_walk(folder, destination_root, tree_path, retired, PortableTransfer::Copy, PortableDestination::Kept);
}

std::expected<void, std::string> copy_portable_template_content(std::filesystem::path const& source,
    std::filesystem::path const& destination, std::filesystem::path const& tree_path, PortableTransfer transfer,
    PortableDestination kind)
{
    auto retired = retired_attachment_set(source);
    if (!retired)
        return std::unexpected(std::move(retired.error()));
    return portable_walk(source, destination, tree_path, *retired, transfer, kind);
}

std::expected<void, std::string> copy_tree(std::filesystem::path const& source, std::filesystem::path const& destination)
{
    if (auto checked = foundation::execution_cancel::check(); !checked)
        return checked;
    if (auto made = portable_make_folders(destination); !made)
        return made;
    auto entries = file_system::list_directory(source);
    if (!entries)
        return portable_error(STAGE_FAILED);
    for (auto const& entry : *entries) {
        if (auto checked = foundation::execution_cancel::check(); !checked)
            return checked;
        if (entry.kind == file_system::EntryKind::Link)
            return portable_error(SYMLINK_FORBIDDEN);
        auto const from = source / entry.name;
        auto const to = destination / entry.name;
        auto copied = entry.kind == file_system::EntryKind::Directory ? copy_tree(from, to)
                                                                     : portable_copy_one_file(from, to);
        if (!copied)
            return copied;
    }
    return {};
}

namespace {

enum class MetadataType {
    Boolean,
    NonNegativeInteger,
    Text,
};

struct MetadataField {
    std::string_view key;
    MetadataType type;
};

} // namespace

static constexpr std::array<MetadataField, 28> LOCAL_METADATA_FIELDS = { {
    { "enterpriseLocalChangesPendingPublish", MetadataType::Boolean },
    { "enterpriseKnownDeny", MetadataType::Boolean },
    { "enterpriseLeaseExpiresAt", MetadataType::NonNegativeInteger },
    { "enterpriseLatestLiveVersionNo", MetadataType::NonNegativeInteger },
    { "enterpriseLastResolvedAt", MetadataType::NonNegativeInteger },
    { "authorUserId", MetadataType::Text },
    { "enterpriseCompanyId", MetadataType::Text },
    { "enterpriseTemplateId", MetadataType::Text },
    { "enterpriseSpaceId", MetadataType::Text },
    { "enterpriseVersionId", MetadataType::Text },
    { "enterpriseRequestId", MetadataType::Text },
    { "enterpriseStatus", MetadataType::Text },
    { "enterpriseLifecycleStatus", MetadataType::Text },
    { "enterpriseLatestRequestType", MetadataType::Text },
    { "enterpriseLatestRequestStatus", MetadataType::Text },
    { "enterpriseLatestChangeReason", MetadataType::Text },
    { "enterpriseLatestReviewNote", MetadataType::Text },
    { "enterpriseLineageLease", MetadataType::Text },
    { "enterpriseSourceState", MetadataType::Text },
    { "enterpriseLinkedCopyState", MetadataType::Text },
    { "enterpriseLocalObjectKind", MetadataType::Text },
    { "enterpriseLocalRole", MetadataType::Text },
    { "enterpriseContentHash", MetadataType::Text },
    { "enterpriseLatestLiveVersionId", MetadataType::Text },
    { "enterpriseLatestLiveContentHash", MetadataType::Text },
    { "enterpriseUploadSessionId", MetadataType::Text },
    { "enterpriseUploadSessionScopeHash", MetadataType::Text },
    { "enterpriseUploadSessionExpiresAt", MetadataType::Text },
} };

static bool metadata_value_fits(Json const& value, MetadataType type)
{
    if (value.is_null())
        return true;
    switch (type) {
    case MetadataType::Boolean:
        return value.is_boolean();
    case MetadataType::NonNegativeInteger:
        // NB: The strict reader keeps "5.0" a float and "-5" a signed integer, so only a plain integer passes.
        return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case MetadataType::Text:
        return value.is_string() && utf8::is_valid(value.get_ref<std::string const&>());
    }
    std::unreachable();
}

std::expected<void, std::string> validate_local_metadata(Json const& value)
{
    if (!value.is_object())
        return portable_error(MANIFEST_INVALID);
    for (auto const& [key, member] : value.items()) {
        auto const field = std::find_if(LOCAL_METADATA_FIELDS.begin(), LOCAL_METADATA_FIELDS.end(),
            [&](MetadataField const& known) { return known.key == key; });
        if (field == LOCAL_METADATA_FIELDS.end() || !metadata_value_fits(member, field->type))
            return portable_error(MANIFEST_INVALID);
    }
    // Every string was checked as UTF-8 above, so the strict writer cannot throw here.
    if (value.dump().size() > MAX_LOCAL_METADATA_BYTES)
        return portable_error(FILE_TOO_LARGE);
    return {};
}

static OrderedJson instance_descriptor_json(LocalTemplateInstanceDescriptor const& descriptor)
{
    return OrderedJson { { "schema_version", descriptor.schema_version },
        { "template_instance_id", descriptor.template_instance_id }, { "created_at", descriptor.created_at } };
}

std::string LocalTemplateInstanceDescriptor::compact_json() const
{
    return instance_descriptor_json(*this).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string LocalTemplateInstanceDescriptor::pretty_json() const
{
    return instance_descriptor_json(*this).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::expected<void, std::string> LocalTemplateInstanceDescriptor::write(std::filesystem::path const& template_dir) const
{
    if (!atomic_file::write_file_atomically(template_dir / INSTANCE_DESCRIPTOR_FILE, pretty_json(), atomic_file::PRIVATE_FILE_MODE))
        return portable_error(STAGE_FAILED);
    return {};
}

std::string LocalTemplateInstance::compact_json() const
{
    return OrderedJson { { "templateId", template_id }, { "templateInstanceId", template_instance_id } }.dump(
        -1, ' ', false, OrderedJson::error_handler_t::replace);
}

} // namespace template_package_broker
