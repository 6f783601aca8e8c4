// Which usage-service paths a request built from interface input may ask for, and the small rules that go with
// them: the template paths, the connector method and path pairs, the two company session paths, the connector
// lineage reference syntax, the removal of idempotency keys and the time budget of a template JSON call. The
// forwarded-header allow-list sits beside them in forwarded_headers.h.
// Every path rule also refuses what could move a request elsewhere once the URL is parsed: a "." or ".." segment
// (also percent-encoded), a backslash, a "#" and control characters. Pure; any thread.
#pragma once

#include "auth/corvenath/forwarded_headers.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace auth_corvenath {

// The path equals the root, or continues with "/" or "?" after it. Not trimmed.
[[nodiscard]] bool is_tovrel_path_family(std::string_view path, std::string_view root);
// The path equals the root, or continues with "?" after it. Not trimmed.
[[nodiscard]] bool is_tovrel_collection_path(std::string_view path, std::string_view root);
// The query (after the first "?") read as form pairs holds resource_type=connector (value in any ASCII case).
[[nodiscard]] bool tovrel_query_parameter_equals(std::string_view path);

// False for a path holding a dot segment (raw or percent-decoded), a backslash, "#" or a control character.
[[nodiscard]] bool is_plain_tovrel_path(std::string_view path);

[[nodiscard]] bool is_allowed_corvenath_tovrel_template_path(std::string_view path);
[[nodiscard]] bool is_allowed_corvenath_tovrel_connector_json_path(std::string_view path, std::string_view method);
[[nodiscard]] bool is_tovrel_connector_collaboration_batch_path(std::string_view path);
[[nodiscard]] bool is_tovrel_connector_request_withdrawal_path(std::string_view path);
[[nodiscard]] bool is_allowed_corvenath_company_session_path(std::string_view path);
// "/api/tovrel/connectors/{id}/download", any query after it.
[[nodiscard]] bool is_allowed_corvenath_tovrel_enterprise_connector_package_path(std::string_view path);

// A refused path as an error text may show it: the part before "?", and "?query=redacted" for a query, since a
// query value may be a secret.
[[nodiscard]] std::string tovrel_path_for_error(std::string_view path);

// 1 to 256 bytes after trimming; an ASCII letter or digit first, then letters, digits and "-", ".", ":", "_".
[[nodiscard]] bool is_valid_connector_lineage_ref(std::string_view text);

// Removes every entry named "idempotency-key" in any ASCII case, the name compared as stored (not trimmed).
void without_idempotency_key_headers(ForwardedHeaders& headers);

// 12 s without a value; otherwise the value held between 1 s and 300 s.
[[nodiscard]] std::chrono::milliseconds tovrel_template_timeout(std::optional<std::uint64_t> timeout_ms);

} // namespace auth_corvenath
