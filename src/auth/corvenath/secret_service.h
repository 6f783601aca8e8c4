// The desktop's Secret Service (through libsecret) as the API-key store's first home: one item per account under
// the application's schema, looked up by the attribute "account". Blocking D-Bus calls; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

// The schema's name, one for every account, so reads find what saves wrote.
inline constexpr std::string_view CREDENTIAL_SERVICE_NAME = "app.kelvo.desktop";

// The stored secret's bytes; nothing when there is no item or the service cannot be reached.
[[nodiscard]] std::optional<std::string> secret_service_lookup(std::string_view account);
// Error: the service's own description of the failure.
[[nodiscard]] std::expected<void, std::string> secret_service_store(std::string_view account, std::string_view secret);
// Best effort: removes the account's item when there is one.
void secret_service_clear(std::string_view account);

} // namespace auth_corvenath
