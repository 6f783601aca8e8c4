// The folders and files of the committed cloud identity below the per-user application home folder:
//   personal:   home/users/U/...          enterprise: home/companies/C/users/U/...
// with U and C the encoded user and company identifiers. The edition is read from the home folder's final
// component (".kelvo-enterprise" or ".kelvo-enterprise-test", byte-exact, mean enterprise).
// Nothing is created, read or locked here beyond copying the identity out. Any thread. Failures are the exact
// texts below or those of cloud_identity_snapshot.h, unchanged.
#pragma once

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mcp_editable_config {

inline constexpr std::string_view NOT_READY_FOR_TEMPLATES = "Current identity is not ready for template editing.";

// One identifier as a path component: trimmed, then every UTF-8 byte other than an ASCII letter, digit or one of
// ! ' ( ) * - . _ ~ becomes %XX (upper-case hex); a result of dots only has its dots written %2E. So a segment
// never holds a separator and is never "." or "..". A blank identifier fails with NOT_READY_FOR_MCP.
[[nodiscard]] std::expected<std::string, std::string> encode_identity_segment(std::string_view identifier);

// True when the home folder belongs to an enterprise edition. A trailing "/" is ignored.
[[nodiscard]] bool is_enterprise_home(std::filesystem::path const& home);

// identity base / "data" / "v1" / "templates". A phase other than "authenticated" fails with
// NOT_READY_FOR_TEMPLATES.
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_user_template_root(
    std::filesystem::path const& home, CloudIdentityCell& cell = cloud_identity_snapshot_state());

// identity base / "mcp" / "mcp.json". A phase other than "authenticated" fails with NOT_READY_FOR_MCP.
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_user_mcp_config_path(
    std::filesystem::path const& home, CloudIdentityCell& cell = cloud_identity_snapshot_state());

} // namespace mcp_editable_config
