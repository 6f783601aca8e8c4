// Who the signed-in user is and what that user may access, asked of the identity service with the interface's
// bearer token; the reply reaches the interface as it came. Blocking; any thread.
#pragma once

#include "auth/corvenath/session_api.h"

namespace auth_corvenath {

// Path and label select the query; the two commands below are the callers.
[[nodiscard]] AccountAnswer corvenath_current_user_request(std::optional<std::string> base, std::string token,
                                                           std::optional<std::string> execution_id,
                                                           std::string_view path, std::string_view label);

[[nodiscard]] AccountAnswer corvenath_current_user(std::optional<std::string> base, std::string token,
                                                   std::optional<std::string> execution_id);
[[nodiscard]] AccountAnswer corvenath_current_user_access(std::optional<std::string> base, std::string token,
                                                          std::optional<std::string> execution_id);

} // namespace auth_corvenath
