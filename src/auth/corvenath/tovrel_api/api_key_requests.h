// The two API-key requests of the interface: the usage service makes sure a personal member's key, or a company
// user's key, exists and answers it. The reply goes back whole and unread; nothing is stored here and the key
// never reaches a log or an error text. Blocks the calling thread; any thread.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace auth_corvenath {

[[nodiscard]] std::expected<Json, std::string>
corvenath_tovrel_personal_api_key_ensure(std::optional<std::string> base, std::string const& token,
                                         std::string const& user_id, std::optional<std::string> execution_id);

struct CompanyApiKeyRequest {
    std::optional<std::string> base = {};
    std::string token = {};
    std::string company_id = {};
    std::optional<std::string> company_name = {};
    std::optional<std::string> enterprise_code = {};
    std::string enterprise_user_id = {};
    std::optional<std::string> enterprise_user_name = {};
    std::optional<std::string> period_key = {};
    std::optional<std::string> execution_id = {};
    std::optional<std::uint64_t> timeout_ms = {};
};

[[nodiscard]] std::expected<Json, std::string> corvenath_tovrel_company_api_key_ensure(CompanyApiKeyRequest request);

} // namespace auth_corvenath
