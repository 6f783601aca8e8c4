// The read-only usage-service queries of the interface: the marketplace listing, the usage summary of a company
// (and user), and the raw bytes of a template resource (icons, assets). Listing and summary answer the reply
// whole; the bytes come as they are, at most 104,857,600 of them. Blocks the calling thread; any thread.
#pragma once

#include "auth/corvenath/forwarded_headers.h"
#include "auth/corvenath/tovrel_api/request_rules.h"
#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth_corvenath {

inline constexpr std::uint64_t TOVREL_TEMPLATE_BYTES_LIMIT = 104'857'600;

[[nodiscard]] std::expected<Json, std::string>
corvenath_tovrel_template_marketplace(std::optional<std::string> base, std::string const& token,
                                      std::optional<std::string> execution_id);

[[nodiscard]] std::expected<Json, std::string>
corvenath_tovrel_summary(std::optional<std::string> base, std::string const& token, std::string const& company_id,
                         std::optional<std::string> const& user_id, std::optional<std::string> execution_id);

// The body's bytes. Errors: a blank token, a path the rules refuse ("unsupported Tovrel template bytes path:
// {path}"), the transport's texts, a reply outside 2xx, "Tovrel template bytes response exceeds the size limit".
[[nodiscard]] std::expected<std::string, std::string>
corvenath_tovrel_template_bytes(std::optional<std::string> base, std::string const& token, std::string const& path,
                                std::optional<ForwardedHeaders> const& headers, std::optional<std::string> execution_id,
                                TovrelRequestRules const& rules);

// Bytes as the interface takes them: the text of a JSON array of numbers 0 to 255, in order ("[1,2]").
[[nodiscard]] std::vector<std::uint8_t> byte_array_json_text(std::string_view bytes);

} // namespace auth_corvenath
