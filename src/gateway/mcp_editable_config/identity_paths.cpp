#include "gateway/mcp_editable_config/identity_paths.h"

#include "support/ascii.h"
#include "support/unicode_trim.h"

#include <algorithm>

namespace mcp_editable_config {

namespace {

enum class NotSignedIn { TemplateText, McpText };

bool is_kept_byte(unsigned char byte)
{
    if (ascii::is_alnum(byte))
        return true;
    return std::string_view("!'()*-._~").find(static_cast<char>(byte)) != std::string_view::npos;
}

std::string_view final_component(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    auto const slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The identity base folder of the committed identity, in the order of checks its two callers share: the
// snapshot, the phase, the user, then (enterprise only) the company.
std::expected<std::filesystem::path, std::string> identity_base(
    std::filesystem::path const& home, CloudIdentityCell& cell, NotSignedIn not_signed_in)
{
    auto snapshot = current_cloud_identity_snapshot(cell);
    if (!snapshot)
        return std::unexpected(std::move(snapshot.error()));
    bool const enterprise = is_enterprise_home(home);
    if (snapshot->cloud_auth_phase != AUTHENTICATED_PHASE) {
        return std::unexpected(
            std::string(not_signed_in == NotSignedIn::TemplateText ? NOT_READY_FOR_TEMPLATES : NOT_READY_FOR_MCP));
    }
    auto user = encode_identity_segment(snapshot->cloud_external_user_id);
    if (!user)
        return std::unexpected(std::move(user.error()));
    if (!enterprise)
        return home / "users" / *user;
    auto company = encode_identity_segment(snapshot->cloud_company_id);
    if (!company)
        return std::unexpected(std::move(company.error()));
    return home / "companies" / *company / "users" / *user;
}

} // namespace

std::expected<std::string, std::string> encode_identity_segment(std::string_view identifier)
{
    std::string_view const trimmed = string_utils::trim_white_space(identifier);
    if (trimmed.empty())
        return std::unexpected(std::string(NOT_READY_FOR_MCP));
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    std::string segment;
    segment.reserve(trimmed.size());
    for (char const c : trimmed) {
        auto const byte = static_cast<unsigned char>(c);
        if (is_kept_byte(byte)) {
            segment.push_back(c);
            continue;
        }
        segment.push_back('%');
        segment.push_back(HEX_DIGITS[byte >> 4]);
        segment.push_back(HEX_DIGITS[byte & 0x0f]);
    }
    if (std::ranges::all_of(segment, [](char c) { return c == '.'; })) {
        std::string escaped;
        for (std::size_t i = 0; i < segment.size(); ++i)
            escaped += "%2E";
        return escaped;
    }
    return segment;
}

bool is_enterprise_home(std::filesystem::path const& home)
{
    std::string_view const name = final_component(home.native());
    return name == ".kelvo-enterprise" || name == ".kelvo-enterprise-test";
}

std::expected<std::filesystem::path, std::string> current_user_template_root(
    std::filesystem::path const& home, CloudIdentityCell& cell)
{
    auto base = identity_base(home, cell, NotSignedIn::TemplateText);
    if (!base)
        return std::unexpected(std::move(base.error()));
    return *base / "data" / "v1" / "templates";
}

std::expected<std::filesystem::path, std::string> current_user_mcp_config_path(
    std::filesystem::path const& home, CloudIdentityCell& cell)
{
    auto base = identity_base(home, cell, NotSignedIn::McpText);
    if (!base)
        return std::unexpected(std::move(base.error()));
    return *base / "mcp" / "mcp.json";
}

} // namespace mcp_editable_config
