#include "gateway/commands/skill_package_download.h"

#include "core/context/path_variables.h"
#include "gateway/commands/package_file_helpers.h"
#include "gateway/file_selection_broker/source_file_ref.h"
#include "gateway/file_selection_broker/source_ref_registry.h"
#include "gateway/runtime/runtime_state.h"
#include "file_system/file_system.h"
#include "file_system/file_system_below.h"
#include "file_system/held_folder.h"
#include "platform/private_temp.h"
#include "support/ascii.h"
#include "support/base64.h"
#include "support/sha256.h"
#include "support/str_cat.h"
#include "support/system_error.h"
#include "support/unicode_trim.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway_commands {

namespace fsb = file_selection_broker;
using gateway_runtime::GatewayRuntimeState;

namespace {

constexpr std::string_view INVALID_SKILL_ID = "skill.download.invalid_skill_id";
constexpr std::string_view INVALID_PAYLOAD = "skill.download.invalid_payload";
constexpr std::string_view INTEGRITY_MISSING = "skill.download.integrity_missing";
constexpr std::string_view INTEGRITY_INVALID = "skill.download.integrity_invalid";
constexpr std::string_view FILE_TOO_LARGE = "skill.download.file_too_large";
constexpr std::string_view CACHE_UNAVAILABLE = "skill.download.cache_unavailable";
constexpr std::string_view CACHE_WRITE_FAILED = "skill.download.cache_write_failed";
constexpr int NAME_ATTEMPTS = 4;

Json const* member(Json const& object, char const* key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string_view trimmed_string(Json const* value)
{
    return value && value->is_string() ? string_utils::trim_white_space(value->get_ref<std::string const&>())
                                       : std::string_view();
}

bool is_hex_digest(std::string_view text)
{
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return ascii::is_hex_digit(c);
           });
}

bool older_than(std::chrono::system_clock::time_point modified, std::chrono::system_clock::time_point now,
    std::chrono::milliseconds max_age)
{
    if (modified > now)
        return false;
    return now - modified > max_age;
}

// The download folder below the cache, made with its parents; the folder itself is ours alone (0700). It is held
// from here on, so its files are made, swept and removed by name in it, whatever is later put in its place.
std::expected<file_system::HeldFolder, std::string> download_folder(std::optional<std::filesystem::path> const& cache)
{
    if (!cache || cache->empty())
        return failure(CACHE_UNAVAILABLE);
    // NB: The cache is the user's own folder outside the app home, which they may have put behind a link.
    if (!file_system::make_directories(*cache, S_IRWXU))
        return failure(CACHE_UNAVAILABLE);
    auto const name = std::string(SKILL_DOWNLOAD_FOLDER_NAME);
    if (!private_temp::private_subfolder(*cache, name))
        return failure(CACHE_UNAVAILABLE);
    auto base = file_system::HeldFolder::open_base(*cache);
    if (!base)
        return failure(CACHE_UNAVAILABLE);
    auto folder = base->folder_below(name);
    if (!folder)
        return failure(CACHE_UNAVAILABLE);
    return std::move(*folder);
}

struct StoredFile {
    std::string name;
    std::filesystem::path path;
    int fd = -1;
};

// A new file under a fresh name, made exclusively (0600, no link followed); a name taken already gets another.
std::expected<StoredFile, std::string> create_stored_file(file_system::HeldFolder const& folder)
{
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        auto name = fsb::generate_source_file_ref() + ".zip";
        auto created = folder.create_file(name, 0600);
        if (created)
            return StoredFile { .name = name, .path = folder.path_of(name), .fd = created->release() };
        if (created.error().error_number != EEXIST)
            break;
    }
    return failure(CACHE_WRITE_FAILED);
}

void cleanup_expired_in(file_system::HeldFolder const& folder, std::chrono::system_clock::time_point now,
    std::chrono::milliseconds max_age)
{
    auto const entries = folder.list();
    if (!entries)
        return;
    for (auto const& entry : *entries) {
        // NB: The entry's own kind, so a link is judged as itself (never a regular file) and nothing behind it
        // is touched; the removal is by name in the held folder.
        auto const info = folder.entry_info(entry.name);
        if (!info || info->kind != file_system::EntryKind::RegularFile)
            continue;
        auto const modified = file_system::modified_time_at(folder.fd(), entry.name);
        if (!modified || !*modified || !older_than(**modified, now, max_age))
            continue;
        (void)folder.remove_file(entry.name); // a file that will not go is tried again by the next sweep
    }
}

// Writes and flushes every byte, then closes; the text is the system's on failure.
std::expected<void, std::string> write_and_sync(int fd, std::string_view bytes)
{
    int error = 0;
    while (!bytes.empty() && error == 0) {
        ssize_t const count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            error = errno;
        else if (count == 0)
            error = EIO;
        else
            bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        return std::unexpected(system_error_text(error));
    return {};
}


} // namespace

std::expected<std::string, std::string> checked_skill_package_bytes(Json const& payload)
{
    auto const* content = member(payload, "content_base64");
    auto const encoded = trimmed_string(content);
    if (encoded.empty())
        return failure(INVALID_PAYLOAD);
    auto const digest = trimmed_string(member(payload, "archive_digest"));
    if (!is_hex_digest(digest))
        return failure(INTEGRITY_MISSING);
    auto const* size = member(payload, "size_bytes");
    bool const unsigned_integer = size && size->is_number_integer() &&
                                  (size->is_number_unsigned() || size->get<std::int64_t>() >= 0);
    if (!unsigned_integer)
        return failure(INVALID_PAYLOAD);
    auto const declared = size->get<std::uint64_t>();
    if (declared > fsb::SKILL_PACKAGE_SIZE_LIMIT || content->get_ref<std::string const&>().size() > SKILL_PACKAGE_BASE64_MAX_CHARS)
        return failure(FILE_TOO_LARGE);
    auto bytes = base64::decode(encoded);
    if (!bytes)
        return failure(INVALID_PAYLOAD);
    if (bytes->size() != declared || sha256::sha256_hex(*bytes) != ascii::to_lower(digest))
        return failure(INTEGRITY_INVALID);
    return std::move(*bytes);
}

void cleanup_expired_skill_downloads(std::filesystem::path const& folder, std::chrono::system_clock::time_point now,
                                     std::chrono::milliseconds max_age)
{
    auto const held = file_system::HeldFolder::open_base(folder);
    if (held)
        cleanup_expired_in(*held, now, max_age);
}

CommandResult download_shared_skill_package(GatewayRuntimeState& state, SkillDownloadPlace const& place,
                                            auth_corvenath::SkillPackageRequest request)
{
    request.skill_id = std::string(string_utils::trim_white_space(request.skill_id));
    if (request.skill_id.empty() || request.skill_id.size() > SKILL_ID_MAX_BYTES)
        return command_failure(std::string(INVALID_SKILL_ID));
    auto payload = auth_corvenath::download_tovrel_skill_package_json(std::move(request));
    if (!payload)
        return command_failure(std::move(payload.error()));
    auto bytes = checked_skill_package_bytes(*payload);
    if (!bytes)
        return command_failure(std::move(bytes.error()));
    payload = Json(); // the encoded text is no longer needed

    auto folder = download_folder(place.cache_folder);
    if (!folder)
        return command_failure(std::move(folder.error()));
    cleanup_expired_in(*folder, std::chrono::system_clock::now(), place.timer.delay);
    auto stored = create_stored_file(*folder);
    if (!stored)
        return command_failure(std::move(stored.error()));
    if (auto written = write_and_sync(stored->fd, *bytes); !written) {
        (void)folder->remove_file(stored->name); // the write's own error is the one to report
        return command_failure(str_cat(CACHE_WRITE_FAILED, ": ", written.error()));
    }

    // A file the broker refuses stays for the next sweep; one the Gateway never heard of goes at once.
    auto selection = issue_skill_package_ref(state, stored->path);
    if (!selection) {
        if (selection.error() == SKILL_SOURCE_REF_DISPATCH_FAILED)
            (void)folder->remove_file(stored->name); // the dispatch's own error is the one to report
        return command_failure(std::move(selection.error()));
    }
    delete_file_later(place.timer, stored->path);
    return fsb::to_ordered_json(*selection);
}

namespace {

CommandResult download_shared_skill_package_body(CommandContext& context)
{
    auto const variables = app_context::system_path_variables();
    SkillDownloadPlace place{.timer = CleanupTimer{.runtime = context.runtime(), .delay = SKILL_DOWNLOAD_LIFETIME}};
    if (variables.app_cache)
        place.cache_folder = std::filesystem::path(*variables.app_cache);
    auth_corvenath::SkillPackageRequest request{
        .base = context.get_optional<std::string>("corvenathAuthBase"),
        .token = context.get<std::string>("token"),
        .skill_id = context.get<std::string>("skillId"),
        .headers = context.get_optional<auth_corvenath::ForwardedHeaders>("headers"),
        .execution_id = context.get_optional<std::string>("executionId"),
    };
    return download_shared_skill_package(context.state<GatewayRuntimeState>(), place, std::move(request));
}

} // namespace

CommandBindings skill_package_download_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "download_shared_skill_package", .body = download_shared_skill_package_body},
    };
    return BINDINGS;
}

} // namespace gateway_commands
