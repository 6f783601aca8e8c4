#include "auth/corvenath/credential_store.h"

#include "auth/corvenath/log_component.h"
#include "auth/corvenath/login_flow_support.h"
#include "auth/corvenath/secret_service.h"
#include "logging/log_writer.h"
#include "file_system/file_system.h"
#include "file_system/file_system_read.h"
#include "support/ascii.h"
#include "file_system/atomic_file.h"
#include "support/str_cat.h"
#include "support/strict_json.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

namespace auth_corvenath {

namespace fs = std::filesystem;

std::string normalize_env_key(std::optional<std::string_view> env_key)
{
    if (!env_key)
        return "prod";
    auto trimmed = string_utils::trim_white_space(*env_key);
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())));
    text.toLower(icu::Locale::getRoot());
    std::string lowered;
    text.toUTF8String(lowered);
    return lowered.empty() ? "prod" : lowered;
}

std::string keychain_api_key_account_for_env(std::optional<std::string_view> env_key)
{
    auto const key = normalize_env_key(env_key);
    if (key == "prod")
        return "api_key";
    std::string account = "api_key_";
    for (std::size_t at = 0; at < key.size();) {
        unsigned char const c = static_cast<unsigned char>(key[at]);
        bool const kept = ascii::is_alnum(c) || c == '-' || c == '_';
        account += kept ? static_cast<char>(c) : '_';
        // One "_" per character: skip the continuation bytes of a multi-byte one.
        ++at;
        while (c >= 0x80 && at < key.size() && (static_cast<unsigned char>(key[at]) & 0xC0) == 0x80)
            ++at;
    }
    return account;
}

void push_unique_path(std::vector<fs::path>& paths, fs::path path)
{
    for (auto const& known : paths) {
        if (known == path)
            return;
    }
    paths.push_back(std::move(path));
}

static std::optional<std::string> environment(char const* name)
{
    char const* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::vector<fs::path> credential_file_paths()
{
    std::vector<fs::path> paths;
    if (auto local = environment("LOCALAPPDATA"))
        push_unique_path(paths, fs::path(*local) / "Kelvo" / "credentials.json");
    // The local application-data folder as the desktop names it; an empty XDG_DATA_HOME counts as unset.
    if (auto data = environment("XDG_DATA_HOME"); data && !data->empty())
        push_unique_path(paths, fs::path(*data) / "Kelvo" / "credentials.json");
    else if (auto home = environment("HOME"); home && !home->empty())
        push_unique_path(paths, fs::path(*home) / ".local" / "share" / "Kelvo" / "credentials.json");
    if (auto profile = environment("USERPROFILE"))
        push_unique_path(paths, fs::path(*profile) / ".kelvo-test" / "credentials.json");
    if (auto home = environment("HOME"))
        push_unique_path(paths, fs::path(*home) / ".kelvo-test" / "credentials.json");
    return paths;
}

// Far above a file of a few stored keys.
static constexpr std::uint64_t MAX_CREDENTIAL_FILE_BYTES = 1024 * 1024;

static std::optional<nlohmann::json> read_json_file(fs::path const& path)
{
    auto bytes = file_system::read_regular_file(path, MAX_CREDENTIAL_FILE_BYTES);
    if (!bytes) {
        if (!bytes.error().is_missing())
            logging::log_with_level(logging::LogLevel::Warn, LOG_COMPONENT, "auth.credentials.file_unreadable",
                str_cat("credentials file ", path.string(), " is not read: ", bytes.error().message()));
        return std::nullopt;
    }
    auto parsed = strict_json::parse_outside(*bytes);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

static bool usable_secret(std::string const& secret)
{
    return utf8::is_valid(secret) && !string_utils::trim_white_space(secret).empty();
}

static std::optional<std::string> credential_file_lookup(std::string_view account)
{
    for (auto const& path : credential_file_paths()) {
        auto json = read_json_file(path);
        if (!json || !json->is_object())
            continue;
        auto member = json->find(account);
        if (member != json->end() && member->is_string())
            return member->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> keychain_get(std::string_view account)
{
    if (auto secret = secret_service_lookup(account); secret && usable_secret(*secret))
        return secret;
    return credential_file_lookup(account);
}

std::expected<std::optional<std::string>, std::string> keychain_find(std::string_view account)
{
    auto secret = secret_service_find(account);
    if (!secret)
        return std::unexpected(std::move(secret.error()));
    if (*secret && usable_secret(**secret))
        return *secret;
    return credential_file_lookup(account);
}

// Creates the missing folders of `folder` with mode 0700: only the user may list or enter them.
static std::expected<void, std::string> create_private_folders(fs::path const& folder)
{
    if (folder.empty())
        return {};
    std::error_code error;
    if (fs::is_directory(folder, error))
        return {};
    if (auto made = create_private_folders(folder.parent_path()); !made)
        return made;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (!fs::is_directory(folder, error))
        return std::unexpected(std::string("not a directory"));
    return {};
}

static std::string serialise(nlohmann::json const& object)
{
    return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes the object so that a crash leaves the old file or the new one, readable by the user alone.
static std::expected<void, std::string> write_credential_file(fs::path const& path, nlohmann::json const& object)
{
    auto written = atomic_file::write_file_atomically(path, serialise(object), 0600);
    if (!written)
        return std::unexpected(written.error().message());
    return {};
}

// NB: Saves run on the blocking pool, several at once, and other Kelvo processes share the same files: a
// read-change-write that overlaps another one would put back the file it read and lose the other's key. Every one
// holds this process's mutex and an exclusive flock on "credentials.lock" beside the first fallback file.
namespace {

class CredentialStoreLock {
public:
    static CredentialStoreLock take(std::vector<fs::path> const& paths);

private:
    CredentialStoreLock(std::unique_lock<std::mutex> in_process, file_system::FileLock across_processes)
        : m_in_process(std::move(in_process))
        , m_across_processes(std::move(across_processes))
    {
    }

    std::unique_lock<std::mutex> m_in_process;
    file_system::FileLock m_across_processes;
};

} // namespace

static std::mutex& credential_store_mutex()
{
    static std::mutex s_mutex;
    return s_mutex;
}

CredentialStoreLock CredentialStoreLock::take(std::vector<fs::path> const& paths)
{
    std::unique_lock in_process(credential_store_mutex());
    if (paths.empty())
        return CredentialStoreLock(std::move(in_process), {});
    auto const folder = paths.front().parent_path();
    // A first folder that cannot be made leaves the later files to this process's mutex alone; the write then
    // goes on to them as it would without the lock.
    if (auto made = create_private_folders(folder); !made)
        return CredentialStoreLock(std::move(in_process), {});
    auto file = file_system::open_or_create(folder / "credentials.lock", 0600);
    if (!file)
        return CredentialStoreLock(std::move(in_process), {});
    (void)file_system::set_mode(*file, 0600); // the lock file holds nothing, but stays private like the rest
    auto held = file_system::FileLock::lock(std::move(*file));
    if (!held)
        return CredentialStoreLock(std::move(in_process), {});
    return CredentialStoreLock(std::move(in_process), std::move(*held));
}

// NB: Called with the store's lock held, so no write of this or another process is under way: every temporary
// sibling there is one a killed save left, holding the keys as they were.
static void remove_stale_temporaries(std::vector<fs::path> const& paths)
{
    for (auto const& path : paths)
        (void)atomic_file::remove_stale_temporaries(path); // one left now goes at the next save
}

void remove_stale_credential_temporaries()
{
    auto const paths = credential_file_paths();
    // Without a fallback folder nothing was ever saved there, and the look makes none.
    auto const folder_exists = [](fs::path const& path) {
        std::error_code error;
        return fs::is_directory(path.parent_path(), error);
    };
    if (std::ranges::none_of(paths, folder_exists))
        return;
    auto const locked = CredentialStoreLock::take(paths);
    remove_stale_temporaries(paths);
}

// Removes the account's member from a file that holds one; other members and unreadable files stay as they are.
static void remove_file_member(fs::path const& path, std::string_view account)
{
    auto json = read_json_file(path);
    if (!json || !json->is_object() || !json->contains(account))
        return;
    json->erase(std::string(account));
    (void)write_credential_file(path, *json);
}

static std::expected<void, std::string> write_fallback(std::string_view account, std::string_view value)
{
    auto const paths = credential_file_paths();
    if (paths.empty())
        return std::unexpected(std::string("no writable credential storage path found"));
    auto const locked = CredentialStoreLock::take(paths);
    remove_stale_temporaries(paths);
    std::vector<std::string> errors;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        auto const& path = paths[index];
        auto const folder = path.parent_path();
        if (auto made = create_private_folders(folder); !made) {
            errors.push_back(str_cat("create credential dir ", folder.string(), " failed: ", made.error()));
            continue;
        }
        auto object = read_json_file(path).value_or(nlohmann::json::object());
        if (!object.is_object())
            object = nlohmann::json::object();
        object[std::string(account)] = std::string(value);
        if (auto written = write_credential_file(path, object); !written) {
            errors.push_back(str_cat("write credential file ", path.string(), " failed: ", written.error()));
            continue;
        }
        // Reads look at the earlier files first: an old key left there would hide the one just saved.
        for (std::size_t earlier = 0; earlier < index; ++earlier)
            remove_file_member(paths[earlier], account);
        return {};
    }
    std::string joined;
    for (auto const& error : errors)
        joined += (joined.empty() ? "" : "; ") + error;
    return std::unexpected(str_cat("credential file write failed: ", joined));
}

// Why a key written to the file now would not be the key read back: reads ask the Secret Service first, so an item
// it still holds for the account (a locked one, or one it would not replace) hides the file. None: the file is
// what reads find. A failed look counts as hiding it, as it fails the reads too.
static std::optional<std::string> fallback_hidden(std::string_view account, std::string const& store_failure)
{
    auto peek = secret_service_peek(account);
    if (!peek)
        return store_failure;
    switch (peek->state) {
    case SecretItemPeek::State::Absent:
        return std::nullopt;
    case SecretItemPeek::State::Locked:
        return std::string(KEYRING_LOCKED_FOR_SAVE);
    case SecretItemPeek::State::Unlocked:
        if (!usable_secret(peek->secret))
            return std::nullopt;
        return store_failure;
    }
    std::unreachable();
}

std::expected<void, std::string> keychain_set(std::string_view account, std::string_view value)
{
    std::string reason;
    if (value.size() > MAX_SECRET_BYTES) {
        reason = str_cat("credential blob is too large for the Secret Service (", value.size(), " > ", MAX_SECRET_BYTES, " bytes)");
    } else if (value.find('\0') != std::string_view::npos) {
        reason = "credential blob holds a NUL byte, which the Secret Service cannot store";
    } else if (auto stored = secret_service_store(account, value); !stored) {
        // A save the stop cut short is no refusal: the keyring may be there and about to take it, so nothing goes
        // to the file. A dismissed prompt and a missing service are the user's and the desktop's answers.
        if (stored.error().kind == SecretServiceFailure::Kind::Stopped)
            return std::unexpected(std::move(stored.error().message));
        reason = std::move(stored.error().message);
    } else {
        // The saved key must be the one read back: no older fallback copy may outlive it.
        auto const paths = credential_file_paths();
        auto const locked = CredentialStoreLock::take(paths);
        remove_stale_temporaries(paths);
        for (auto const& path : paths)
            remove_file_member(path, account);
        return {};
    }
    // An older Secret Service entry would be read before the file.
    secret_service_clear(account);
    auto hidden = fallback_hidden(account, reason);
    // NB: The clear and the look may have been cut short by the stop too, so their answers prove nothing.
    if (secret_service_stopped())
        return std::unexpected(std::string(KEY_STORE_STOPPED));
    if (hidden)
        return std::unexpected(std::move(*hidden));
    print_auth_line(str_cat("Secret Service write failed, falling back to file: ", reason));
    logging::log_with_level(logging::LogLevel::Warn, LOG_COMPONENT, "auth.credentials.secret_service_write_fallback",
                            str_cat("Secret Service write failed, falling back to file: ", reason));
    return write_fallback(account, value);
}

namespace {

CommandResult answer_set(std::expected<void, std::string> set)
{
    if (!set)
        return command_failure(std::move(set.error()));
    return OrderedJson(nullptr);
}

// A locked keyring fails the read rather than answering "no key", which would invite storing another one.
CommandResult stored_key_or_failure(std::string_view account)
{
    auto key = keychain_find(account);
    if (!key)
        return command_failure(std::move(key.error()));
    return OrderedJson(key->value_or(""));
}

CommandResult get_api_key_body(CommandContext&) { return stored_key_or_failure("api_key"); }

CommandResult has_api_key_body(CommandContext&)
{
    auto key = keychain_find("api_key");
    if (!key)
        return command_failure(std::move(key.error()));
    return OrderedJson(key->has_value() && !(*key)->empty());
}

CommandResult save_api_key_body(CommandContext& context)
{
    return answer_set(keychain_set("api_key", context.get<std::string>("key")));
}

CommandResult get_api_key_for_env_body(CommandContext& context)
{
    auto env = context.get<std::string>("envKey");
    return stored_key_or_failure(keychain_api_key_account_for_env(env));
}

CommandResult save_api_key_for_env_body(CommandContext& context)
{
    auto env = context.get<std::string>("envKey");
    return answer_set(keychain_set(keychain_api_key_account_for_env(env), context.get<std::string>("key")));
}

} // namespace

CommandBindings credential_command_bindings()
{
    // They wait on D-Bus (a keyring prompt) and the disk, so they stay off the event loop, in a lane of their own:
    // each call takes effect before the next one, and a get sent after a save reads what the save stored.
    constexpr auto POOL = RunOn::BlockingPool;
    constexpr auto KEYS = CommandLane::KeyStore;
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "get_api_key", .body = get_api_key_body, .run_on = POOL, .lane = KEYS},
        CommandBinding{.name = "has_api_key", .body = has_api_key_body, .run_on = POOL, .lane = KEYS},
        CommandBinding{.name = "save_api_key", .body = save_api_key_body, .run_on = POOL, .lane = KEYS},
        CommandBinding{.name = "get_api_key_for_env", .body = get_api_key_for_env_body, .run_on = POOL, .lane = KEYS},
        CommandBinding{.name = "save_api_key_for_env", .body = save_api_key_for_env_body, .run_on = POOL, .lane = KEYS},
    };
    return BINDINGS;
}

} // namespace auth_corvenath
