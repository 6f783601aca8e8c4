/*
 * Decides entry by entry what a copy of a template folder keeps, and leaves the listing and
 * copying to walk_tree_copy, which gets that decision as a callback. Portable copies first load
 * the retired attachment set of the source and judge with portable_entry; plain copies judge with
 * plain_entry, which refuses links and keeps the rest. Each kind can start from a destination path
 * or from a folder already held open. Separate from the copies, marketplace metadata is checked
 * against a fixed table of keys and types, and the small instance records are rendered as JSON
 * with a fixed key order.
 */
#include "template_package_broker/installed/portable_content.h"

#include "file_system/atomic_file.h"
#include "file_system/file_system.h"
#include "file_system/file_system_below.h"
#include "support/unicode.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/held_paths.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/installed/tree_copy_walk.h"
#include "template_package_broker/package/package_path.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace template_package_broker {

static std::unexpected<std::string> portable_error(std::string_view code) { return std::unexpected(std::string(code)); }

// The entry's "/"-joined tree path in NFC, the key the retired set is looked up with; nothing when a component is
// not UTF-8.
static std::optional<std::string> portable_lookup_key(std::filesystem::path const& tree_path)
{
    // A name stored decomposed, "e" plus a combining accent, must find the same retired entry as
    // its composed form, hence the NFC step at the end. Validity is checked for each component
    // first, so the normaliser only sees valid UTF-8.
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

// What the portable copy keeps of one entry: every listed entry is checked, portable or not, before it is
// skipped.
static std::expected<WalkedEntry, std::string> portable_entry(RetiredAttachmentSet const& retired,
    file_system::DirectoryEntry const& entry, std::filesystem::path const& entry_tree_path)
{
    using file_system::EntryKind;
    if (entry.kind == EntryKind::Link)
        return portable_error(SYMLINK_FORBIDDEN);
    auto const key = portable_lookup_key(entry_tree_path);
    if (!key)
        return portable_error(PATH_INVALID);
    bool const is_folder = entry.kind == EntryKind::Directory;
    // Comes before the package path check, so a retired file is left out even when its path would
    // fail that check. A folder at a retired path is an error instead of a skip, since skipping it
    // would silently lose everything below it.
    if (!retired.empty() && retired.contains(*key)) {
        if (is_folder)
            return portable_error(PATH_INVALID);
        return WalkedEntry::Skipped;
    }
    // Only the verdict counts here; the normalised path is not used. It runs before the
    // portability test, so a bad path fails the copy even where the entry would have been left
    // out.
    if (auto checked = package::package_path::normalize_package_path(*key, package::package_path::PACKAGE_DEPTH_LIMIT); !checked)
        return std::unexpected(std::move(checked.error()));
    if (!package::package_path::is_portable_template_entry(entry_tree_path))
        return WalkedEntry::Skipped;
    if (is_folder)
        return WalkedEntry::Folder;
    // The key is the whole tree path, so only the two texts at the top of the tree are stripped;
    // "attachments/TEMPLATE.md" is copied as an ordinary file.
    if (*key == "TEMPLATE.md" || *key == "WORKFLOW.md")
        return WalkedEntry::LineageStripped;
    return WalkedEntry::File;
}

static std::expected<void, std::string> portable_walk(std::filesystem::path const& folder,
    std::filesystem::path const& destination_root, std::filesystem::path const& tree_path,
    RetiredAttachmentSet const& retired, PortableTransfer transfer, PortableDestination destination,
    std::optional<file_system::HeldFolder> const& held_destination = std::nullopt)
{
    // The callback holds `retired` by reference, so the set must outlive the walk and stay
    // unchanged while the walk's threads may be reading it.
    return walk_tree_copy({ .source = folder, .destination_root = destination_root, .tree_path = tree_path,
                              .transfer = transfer, .kind = destination, .held_destination = held_destination },
        [&retired](file_system::DirectoryEntry const& entry, std::filesystem::path const& entry_tree_path) {
            return portable_entry(retired, entry, entry_tree_path);
        });
}

std::expected<void, std::string> copy_portable_template_content_filtered(std::filesystem::path const& folder,
    std::filesystem::path const& destination_root, std::filesystem::path const& tree_path,
    RetiredAttachmentSet const& retired)
{
    // Callers of this form bring their own retired set and always get a copy that leaves the
    // source intact, into a destination whose folders are flushed.
    return portable_walk(folder, destination_root, tree_path, retired, PortableTransfer::Copy, PortableDestination::Kept);
}

std::expected<void, std::string> copy_portable_template_content(std::filesystem::path const& source,
    std::filesystem::path const& destination, std::filesystem::path const& tree_path, PortableTransfer transfer,
    PortableDestination kind)
{
    // Loaded before the walk starts, because every entry is judged against it and a Move takes
    // files out of the source as it goes. If it cannot be read, nothing is copied.
    auto retired = retired_attachment_set(source);
    if (!retired)
        return std::unexpected(std::move(retired.error()));
    return portable_walk(source, destination, tree_path, *retired, transfer, kind);
}

std::expected<void, std::string> copy_portable_template_content_into(std::filesystem::path const& source,
    file_system::HeldFolder const& destination, PortableTransfer transfer, PortableDestination kind)
{
    auto retired = retired_attachment_set(source);
    if (!retired)
        return std::unexpected(std::move(retired.error()));
    // The path goes along with the held folder, and the empty tree path makes `source` the root of
    // the template tree, so its TEMPLATE.md is recognised as the top-level one.
    return portable_walk(source, destination.path(), {}, *retired, transfer, kind, destination);
}

// The plain copy keeps every entry but a link; a FIFO or device then fails its copy as no regular file.
static std::expected<WalkedEntry, std::string> plain_entry(
    file_system::DirectoryEntry const& entry, std::filesystem::path const& /*entry_tree_path*/)
{
    if (entry.kind == file_system::EntryKind::Link)
        return portable_error(SYMLINK_FORBIDDEN);
    // Names are not checked here: an entry whose path the portable copy would refuse is still
    // copied.
    return entry.kind == file_system::EntryKind::Directory ? WalkedEntry::Folder : WalkedEntry::File;
}

std::expected<void, std::string> copy_tree(std::filesystem::path const& source, std::filesystem::path const& destination)
{
    // Checked before the folders are made, so a call that is already cancelled leaves no empty
    // destination behind.
    if (auto checked = foundation::execution_cancel::check(); !checked)
        return checked;
    // NB: Made before the source is looked at, so an empty source still leaves its (empty) copy.
    auto made = make_copy_folders(destination, PortableDestination::Kept);
    if (!made)
        return std::unexpected(std::move(made.error()));
    return copy_tree_into(source, *made);
}

std::expected<void, std::string> copy_tree_into(std::filesystem::path const& source, file_system::HeldFolder const& destination)
{
    if (auto checked = foundation::execution_cancel::check(); !checked)
        return checked;
    // Always a Copy into a Kept destination: the source stays whole, and the folders made are
    // flushed into their parents.
    return walk_tree_copy({ .source = source, .destination_root = destination.path(), .tree_path = {},
                              .transfer = PortableTransfer::Copy, .kind = PortableDestination::Kept,
                              .held_destination = destination },
        plain_entry);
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

// Types follow this table, not the key's wording: "enterpriseLeaseExpiresAt" is an integer,
// "enterpriseUploadSessionExpiresAt" a text. The size must match the list: too large a number
// would leave entries with an empty key and type Boolean, and a member named "" would then pass.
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
    // Null fits every type, so a known key may be present without a value.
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
    // Reached only by a value outside the enumeration, which is undefined behaviour; a new
    // MetadataType needs its own case above.
    std::unreachable();
}

std::expected<void, std::string> validate_local_metadata(Json const& value)
{
    if (!value.is_object())
        return portable_error(MANIFEST_INVALID);
    for (auto const& [key, member] : value.items()) {
        // An unknown key fails here, before the size is measured, so the names that reach the
        // writer are those of the table. An empty object passes; a large object with a wrong
        // member reports the invalid manifest, not its size.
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
    // A list of pairs that each start with a string becomes a JSON object, and the ordered type
    // keeps them as written. Both renderings share this, so they differ only in white space.
    return OrderedJson { { "schema_version", descriptor.schema_version },
        { "template_instance_id", descriptor.template_instance_id }, { "created_at", descriptor.created_at } };
}

std::string LocalTemplateInstanceDescriptor::compact_json() const
{
    // The replace handler turns invalid UTF-8 in the id into U+FFFD, where the strict default
    // would throw; -1 asks for a single line.
    return instance_descriptor_json(*this).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string LocalTemplateInstanceDescriptor::pretty_json() const
{
    return instance_descriptor_json(*this).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::expected<void, std::string> LocalTemplateInstanceDescriptor::write(std::filesystem::path const& template_dir) const
{
    // NB: Written in the template folder held without following a link below the app home, so a link on the way
    // redirects neither the temporary file nor its rename.
    auto const folder = hold_folder(template_dir);
    // A failed hold is carried over as the error of `opened`, so the single test below covers both
    // steps. The empty relative path names the held folder itself.
    auto const opened = folder ? file_system::open_folder_below_at(folder->fd(), folder->path(), {})
                               : std::expected<file_system::FileHandle, SystemError>(std::unexpected(folder.error()));
    auto const text = pretty_json();
    // Only a view of `text`, which therefore has to live until the write is done.
    std::span const bytes(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
    // The order matters: `opened` is dereferenced only once it is known to hold a handle.
    // Whichever step failed, the caller sees the same error code.
    if (!opened
        || !atomic_file::write_file_atomically_in(
            *opened, template_dir / INSTANCE_DESCRIPTOR_FILE, bytes, atomic_file::PRIVATE_FILE_MODE))
        return portable_error(STAGE_FAILED);
    return {};
}

std::string LocalTemplateInstance::compact_json() const
{
    // Same rendering rules as the descriptor, but with camel-case keys: "templateInstanceId" here
    // is "template_instance_id" there.
    return OrderedJson { { "templateId", template_id }, { "templateInstanceId", template_instance_id } }.dump(
        -1, ' ', false, OrderedJson::error_handler_t::replace);
}

} // namespace template_package_broker
