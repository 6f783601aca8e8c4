// The API-key store: one key per service environment, kept in the Secret Service and, when that refuses it, in a
// small JSON file only the user can read. No state between calls. Blocking (D-Bus, disk); any thread.
#pragma once

#include "core/bridge/command_binding.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth_corvenath {

// Above this many bytes a key goes straight to the file (the limit the Credential Manager had, kept for parity).
inline constexpr std::size_t MAX_SECRET_BYTES = 2560;

// Trimmed, Unicode lower-cased; blank or none gives "prod".
[[nodiscard]] std::string normalize_env_key(std::optional<std::string_view> env_key);
// "api_key" for prod, else "api_key_" and the key with every character but A-Z a-z 0-9 - _ as "_".
[[nodiscard]] std::string keychain_api_key_account_for_env(std::optional<std::string_view> env_key);

// $LOCALAPPDATA/Kelvo, ${XDG_DATA_HOME:-~/.local/share}/Kelvo, $USERPROFILE/.kelvo-test, $HOME/.kelvo-test, each
// with credentials.json, without repeats.
[[nodiscard]] std::vector<std::filesystem::path> credential_file_paths();
void push_unique_path(std::vector<std::filesystem::path>& paths, std::filesystem::path path);

[[nodiscard]] std::optional<std::string> keychain_get(std::string_view account);
// The same, but a locked keyring (or a failing Secret Service) is an error, not a missing key.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> keychain_find(std::string_view account);
[[nodiscard]] std::expected<void, std::string> keychain_set(std::string_view account, std::string_view value);

// Removes the fallback files' temporary siblings that saves killed before their rename left behind (each holds the
// keys as they were then). Every save does it first; start-up calls it once, in the key store's lane.
void remove_stale_credential_temporaries();

CommandBindings credential_command_bindings();

} // namespace auth_corvenath
