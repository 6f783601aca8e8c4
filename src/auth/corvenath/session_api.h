// The account commands at the identity service: password sign-in, the desktop-code exchange, company switch and
// invitation, sign-out, the profile update and the department chains. Each call stands alone: the interface
// holds the token and passes it, with the service base, every time. Blocking; any thread.
#pragma once

#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

using AccountAnswer = std::expected<OrderedJson, std::string>;

[[nodiscard]] AccountAnswer corvenath_local_login(std::optional<std::string> base, std::string username,
                                                  std::string password, std::optional<std::string> execution_id);
[[nodiscard]] AccountAnswer exchange_corvenath_desktop_code(std::optional<std::string> base, std::string code,
                                                            std::string state, std::string device_id,
                                                            std::optional<std::string> execution_id);
[[nodiscard]] AccountAnswer corvenath_company_session_mutation(std::optional<std::string> base, std::string token,
                                                               std::string path, Json body,
                                                               std::optional<std::string> execution_id);
[[nodiscard]] AccountAnswer corvenath_logout(std::optional<std::string> base, std::string token,
                                             std::optional<std::string> google_access_token,
                                             std::optional<std::string> execution_id);
[[nodiscard]] AccountAnswer corvenath_update_user_profile(std::optional<std::string> base, std::string token,
                                                          Json patch, std::optional<std::string> execution_id);
[[nodiscard]] AccountAnswer corvenath_department_chains(std::optional<std::string> base, std::string token,
                                                        std::optional<std::string> execution_id);

} // namespace auth_corvenath
