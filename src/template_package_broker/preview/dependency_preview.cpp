/*
 * Lists the files of one dependency, cuts one page of text from a chosen file or archive entry,
 * and answers the preview command with both as JSON. The command asks try_preview first; only when
 * that answers nothing does it stage the local template and preview the staged folder. There
 * preview checks the id and the manifest's digest, then gives preview_files a reader that compares
 * each file it reads with its record. The staged package lives for a single command, so only the
 * digest ties one page to the next.
 */
#include "template_package_broker/preview/dependency_preview.h"

#include "file_system/file_system.h"
#include "support/ascii.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/digest.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/foundation/regular_file_reads.h"
#include "template_package_broker/foundation/work_folders.h"
#include "zip/reader.h"
#include "zip/source.h"

#include <exception>

namespace template_package_broker::preview {

namespace fs = std::filesystem;

static constexpr std::string_view CONNECTOR_PACKAGE_SUFFIX = "/package.kelvo-connector";
static constexpr std::string_view CONNECTOR_VERIFY_FAILED = "template.package.connector_verify_failed";
static constexpr std::string_view PREVIEW_BINARY = "template.preview.binary";
static constexpr std::string_view PREVIEW_REF_INVALID = "template.package.ref_invalid";

OrderedJson to_json(Preview const& preview)
{
    OrderedJson files = OrderedJson::array();
    for (auto const& file : preview.files) {
        OrderedJson record = OrderedJson::object();
        record["path"] = file.path;
        // Null rather than a missing key: entry is null for a package file itself, and text below
        // is null when only the list was asked for.
        record["entry"] = file.entry ? OrderedJson(*file.entry) : OrderedJson(nullptr);
        record["size"] = file.size;
        files.push_back(std::move(record));
    }
    OrderedJson out = OrderedJson::object();
    out["packageDigest"] = preview.package_digest;
    out["files"] = std::move(files);
    out["text"] = preview.text ? OrderedJson(*preview.text) : OrderedJson(nullptr);
    out["nextOffset"] = preview.next_offset;
    out["totalBytes"] = preview.total_bytes;
    return out;
}

static bool is_connector_package(std::string_view path)
{
    // The suffix starts with a slash, so the file name must match whole:
    // "a/package.kelvo-connector" is a connector, "a/my-package.kelvo-connector" is not.
    return path.size() >= 24 && path.ends_with(CONNECTOR_PACKAGE_SUFFIX);
}

static bool is_continuation_byte(char byte)
{
    // Plain char may be signed, where 0x80 and above would compare as negative numbers.
    auto const value = static_cast<unsigned char>(byte);
    return value >= 0x80 && value <= 0xBF;
}

// Lists the archive's entries after the package file; the content of `wanted_entry` when it is there.
static std::expected<void, std::string> list_connector_entries(std::string const& bytes, TemplatePackageFile const& file,
    std::optional<std::string> const& wanted_entry, std::vector<PreviewFile>& listed, std::optional<std::string>& selected)
{
    zip::BytesSource const source(
        std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
    auto archive = zip::Reader::open(source);
    if (!archive)
        return package_error(CONNECTOR_VERIFY_FAILED);
    for (std::size_t index = 0; index < (*archive)->entry_count(); ++index) {
        // One entry that does not open fails the whole preview, even when another entry or only
        // the list was asked for.
        if (!(*archive)->open_entry(index))
            return package_error(CONNECTOR_VERIFY_FAILED);
        auto const& info = (*archive)->entry(index);
        // Folder entries are neither listed nor selectable.
        if (info.name.ends_with('/'))
            continue;
        listed.push_back({ .path = file.path, .entry = info.name, .size = info.uncompressed_size });
        if (wanted_entry && *wanted_entry == info.name) {
            // The limit lies one byte past the maximum, so content of 157,286,400 bytes passes and
            // a longer result is answered as FILE_TOO_LARGE, not as a broken archive.
            auto content = read_archive_entry(**archive, index, MAX_PREVIEW_FILE_BYTES + 1);
            if (!content)
                return package_error(CONNECTOR_VERIFY_FAILED);
            if (content->size() > MAX_PREVIEW_FILE_BYTES)
                return package_error(FILE_TOO_LARGE);
            selected = std::move(*content);
        }
    }
    return {};
}

std::expected<Preview, std::string> preview_files(std::vector<TemplatePackageFile> const& files,
    std::string const& package_digest, std::string const& dependency_id, std::optional<std::string> const& path,
    std::optional<std::string> const& entry, std::uint64_t offset, PreviewReader const& reader)
{
    // The closing slash keeps the id "mail" from also taking in the files of "mail-2".
    auto const prefix = "dependencies/" + dependency_id + "/";
    Preview result { .package_digest = package_digest };
    std::optional<std::string> selected;
    for (auto const& file : files) {
        if (!file.path.starts_with(prefix))
            continue;
        result.files.push_back({ .path = file.path, .entry = std::nullopt, .size = file.size });
        bool const requested = path && *path == file.path;
        if (is_connector_package(file.path)) {
            // A connector is read on each call, requested or not, because its entries belong in
            // the list; a plain file is read only when it is the one shown.
            auto bytes = reader(file);
            if (!bytes)
                return std::unexpected(std::move(bytes.error()));
            // The entry name counts only inside the requested package, so an entry of the same
            // name in another connector is not picked up.
            auto const wanted = requested ? entry : std::nullopt;
            if (auto listed = list_connector_entries(*bytes, file, wanted, result.files, selected); !listed)
                return std::unexpected(std::move(listed.error()));
            // Moved out only after the listing, which reads these bytes.
            if (requested && !entry)
                selected = std::move(*bytes);
        } else if (requested && !entry) {
            // Asking for an entry of a plain file selects nothing and ends in PATH_INVALID below.
            auto bytes = reader(file);
            if (!bytes)
                return std::unexpected(std::move(bytes.error()));
            selected = std::move(*bytes);
        }
    }
    // Tested before the path, so a dependency without files answers PREVIEW_REF_INVALID whatever
    // path was given.
    if (result.files.empty())
        return package_error(PREVIEW_REF_INVALID);
    // Without a path the list is the answer; entry and offset are ignored and the page fields keep
    // their defaults.
    if (!path)
        return result;
    if (!selected)
        return package_error(PATH_INVALID);
    auto const& content = *selected;
    // The whole content is tested, not just the page, so a client learns at its first page that a
    // file is not text. A zero byte is valid UTF-8 and needs its own test.
    if (!utf8::is_valid(content) || content.find('\0') != std::string::npos)
        return package_error(PREVIEW_BINARY);
    std::uint64_t const length = content.size();
    // An offset equal to the length is allowed and gives an empty page; one past the end or inside
    // a character is refused.
    if (offset > length || (offset > 0 && offset < length && is_continuation_byte(content[offset])))
        return package_error(PATH_INVALID);
    // Subtracting cannot wrap, since offset is at most length here. With 70,000 bytes, offset 0
    // ends at 65,536 and offset 65,536 ends at 70,000.
    std::uint64_t end = length - offset > PREVIEW_PAGE_BYTES ? offset + PREVIEW_PAGE_BYTES : length;
    // content[end] would open the next page, so end steps back until it is a character's first
    // byte. A three-byte character starting at 65,535 moves end from 65,536 to 65,535 and goes
    // whole to the next page. UTF-8 needs at most three steps, so a page still advances.
    while (end < length && end > 0 && is_continuation_byte(content[end]))
        --end;
    result.text = content.substr(offset, end - offset);
    result.next_offset = end;
    result.total_bytes = length;
    return result;
}

static bool is_preview_dependency_id(std::string_view id)
{
    // The id becomes part of a path prefix; the characters allowed below leave out slashes and
    // dots.
    if (id.empty() || id.size() > 128)
        return false;
    for (char const c : id) {
        bool const allowed = ascii::is_alnum(c) || c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

// One file of the package folder, every component of its path a real entry (no link), checked against its record.
static std::expected<std::string, std::string> read_staged_file(fs::path const& package_dir, TemplatePackageFile const& file)
{
    fs::path at = package_dir;
    std::string_view rest = file.path;
    while (true) {
        auto const slash = rest.find('/');
        auto const component = rest.substr(0, slash);
        // Refused before it is appended, so the path cannot climb out of package_dir. The empty
        // component covers a leading, doubled or trailing slash.
        if (component.empty() || component == "." || component == ".." || component.find('\\') != std::string_view::npos)
            return package_error(PATH_INVALID);
        at /= std::string(component);
        auto const info = file_system::entry_info(at);
        if (!info || info->kind == file_system::EntryKind::Missing)
            return package_error(PREVIEW_REF_INVALID);
        if (info->kind == file_system::EntryKind::Link)
            return package_error(SYMLINK_FORBIDDEN);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    auto bytes = read_regular_no_follow(at, MAX_PREVIEW_FILE_BYTES + 1);
    if (!bytes) {
        if (bytes.error() == RegularReadError::Cancelled)
            return package_error(CANCELLED);
        if (bytes.error() == RegularReadError::TooLarge)
            return package_error(DIGEST_MISMATCH); // longer than any record can say
        return package_error(PREVIEW_REF_INVALID);
    }
    // The size is compared first, so bytes of the wrong length are not hashed.
    if (bytes->size() != file.size || sha256_digest(*bytes) != file.sha256)
        return package_error(DIGEST_MISMATCH);
    return std::move(*bytes);
}

std::expected<Preview, std::string> preview(fs::path const& package_dir, std::string const& expected_digest,
    std::string const& dependency_id, std::optional<std::string> const& path, std::optional<std::string> const& entry,
    std::uint64_t offset)
{
    if (!is_preview_dependency_id(dependency_id))
        return package_error(PATH_INVALID);
    auto const text = read_regular_no_follow(package_dir / std::string(PACKAGE_MANIFEST_NAME), MAX_MANIFEST_BYTES);
    if (!text)
        return package_error(MANIFEST_INVALID);
    auto const manifest = read_package_manifest(std::string_view(*text));
    if (!manifest)
        return package_error(MANIFEST_INVALID);
    if (manifest->package_digest != expected_digest)
        return package_error(DIGEST_MISMATCH);
    // The lambda borrows package_dir, which is enough because preview_files calls it only before
    // returning.
    return preview_files(manifest->files, expected_digest, dependency_id, path, entry, offset,
        [&](TemplatePackageFile const& file) { return read_staged_file(package_dir, file); });
}

} // namespace template_package_broker::preview

namespace template_package_broker {

// Drops the staged package from the registry and deletes its folder (a staging folder, never a snapshot).
static void release_previewed_package(TemplatePackageBrokerState& broker, std::string const& reference)
{
    auto const removed = broker.managed_packages.with_locked([&](auto& packages) -> std::optional<ManagedPackage> {
        auto const found = packages.find(reference);
        if (found == packages.end())
            return std::nullopt;
        auto entry = std::move(found->second);
        packages.erase(found);
        return entry;
    });
    // The folder is deleted after the locked call, so slow file work does not hold up other users
    // of the registry. An unknown reference deletes nothing.
    if (removed && *removed)
        remove_owned_work_entry((*removed)->staged_dir);
}

std::expected<OrderedJson, std::string> template_package_broker_preview_dependency(
    LocalPrepareEnvironment const& environment, std::string const& template_id, std::string const& dependency_id,
    std::optional<std::string> const& package_digest, std::optional<std::string> const& path,
    std::optional<std::string> const& entry, std::optional<std::uint64_t> offset)
{
    std::expected<std::optional<preview::Preview>, std::string> connector = std::optional<preview::Preview>();
    // NB: The connector preview stands for a task of its own: whatever escapes it is that task failing.
    try {
        connector = preview::connector_preview::try_preview(environment.app, environment.broker, template_id, dependency_id,
            package_digest, path, entry, offset);
    } catch (...) {
        return std::unexpected(std::string(STAGE_FAILED));
    }
    // A connector's error is the final answer; only an empty result goes on to staging.
    if (!connector)
        return std::unexpected(std::move(connector.error()));
    if (*connector)
        return preview::to_json(**connector);

    auto const staged = prepare_local_template_source(environment, template_id);
    if (!staged)
        return std::unexpected(staged.error());
    // Releases the package on every return below, errors included. It borrows the reference string
    // from staged, which is declared earlier and therefore outlives it.
    struct ReleaseStaged {
        TemplatePackageBrokerState& broker;
        std::string const& reference;
        ~ReleaseStaged() { release_previewed_package(broker, reference); }
    } const release { environment.broker, staged->managed_package_ref };
    // Each call stages anew, so a client that sends back the digest of its first page cannot mix
    // pages of two template states.
    if (package_digest && *package_digest != staged->package_digest)
        return std::unexpected(std::string("template.preview.changed"));
    // The record is copied out, so the file reads below run without the registry's lock.
    auto const found = environment.broker.managed_packages.with_locked([&](auto& packages) -> std::optional<ManagedPackage> {
        auto const at = packages.find(staged->managed_package_ref);
        if (at == packages.end())
            return std::nullopt;
        return at->second;
    });
    if (!found || !*found)
        return std::unexpected(std::string(preview::PREVIEW_REF_INVALID));
    auto shown = preview::preview((*found)->staged_dir, staged->package_digest, dependency_id, path, entry, offset.value_or(0));
    if (!shown)
        return std::unexpected(std::move(shown.error()));
    return preview::to_json(*shown);
}

} // namespace template_package_broker
