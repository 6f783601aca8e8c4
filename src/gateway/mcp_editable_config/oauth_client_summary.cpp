#include "gateway/mcp_editable_config/oauth_client_summary.h"

#include "file_system/file_system_read.h"
#include "support/strict_json.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <algorithm>
#include <system_error>

namespace mcp_editable_config {

namespace {

using Summary = std::optional<PreRegisteredOAuthClientSummary>;

enum class FileRead { Read, Missing, Failed };

// Far above the settings of any number of servers a person keeps.
constexpr std::uint64_t MAX_OAUTH_SETTINGS_BYTES = 1024 * 1024;

FileRead read_text(std::filesystem::path const& path, std::string& text)
{
    auto read = file_system::read_regular_file(path, MAX_OAUTH_SETTINGS_BYTES);
    if (!read)
        return read.error().is_missing() ? FileRead::Missing : FileRead::Failed;
    text = std::move(*read);
    return utf8::is_valid(text) ? FileRead::Read : FileRead::Failed;
}

// Printable ASCII other than space, double quote and backslash.
bool is_scope_token(std::string_view token)
{
    return std::ranges::all_of(token, [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte == 0x21 || (byte >= 0x23 && byte <= 0x5b) || (byte >= 0x5d && byte <= 0x7e);
    });
}

// Splits at Unicode white space: each trim eats a run of it, so the pieces come out one by one.
std::vector<std::string> accepted_scopes(std::string_view requested)
{
    std::vector<std::string> scopes;
    std::string_view rest = string_utils::trim_white_space(requested);
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size()) {
            auto const sequence = utf8::measure_sequence(rest, end);
            std::string_view const unit = rest.substr(end, sequence.length);
            if (string_utils::trim_white_space(unit).empty())
                break;
            end += sequence.length;
        }
        std::string_view const token = rest.substr(0, end);
        rest = string_utils::trim_white_space(rest.substr(end));
        if (!is_scope_token(token) || std::ranges::find(scopes, token) != scopes.end())
            continue;
        scopes.emplace_back(token);
    }
    return scopes;
}

std::string_view auth_method(Json const& information, bool has_secret)
{
    auto const method = information.find("token_endpoint_auth_method");
    if (method != information.end() && method->is_string()) {
        auto const& value = method->get_ref<std::string const&>();
        if (value == "none" || value == "client_secret_post" || value == "client_secret_basic")
            return value;
    }
    return has_secret ? "client_secret_post" : "none";
}

bool is_non_blank_string(Json const& object, std::string_view key)
{
    auto const found = object.find(key);
    return found != object.end() && found->is_string()
        && !string_utils::trim_white_space(found->get_ref<std::string const&>()).empty();
}

Summary summary_of(Json const& settings, std::string_view server)
{
    if (!settings.is_object())
        return std::nullopt;
    auto const member = settings.find(server);
    if (member == settings.end() || !member->is_object())
        return std::nullopt;
    auto const requested = member->find("requestedScope");
    if (requested == member->end() || !requested->is_string())
        return std::nullopt;
    auto scopes = accepted_scopes(requested->get_ref<std::string const&>());
    if (scopes.empty())
        return std::nullopt;
    auto const information = member->find("clientInformation");
    if (information == member->end() || !information->is_object() || !is_non_blank_string(*information, "client_id"))
        return std::nullopt;
    bool const has_secret = is_non_blank_string(*information, "client_secret");
    return PreRegisteredOAuthClientSummary {
        .client_id = std::string(string_utils::trim_white_space(information->at("client_id").get_ref<std::string const&>())),
        .has_client_secret = has_secret,
        .scopes = std::move(scopes),
        .token_endpoint_auth_method = std::string(auth_method(*information, has_secret)),
    };
}

} // namespace

Json to_json(PreRegisteredOAuthClientSummary const& summary)
{
    return Json {
        { "clientId", summary.client_id },
        { "hasClientSecret", summary.has_client_secret },
        { "scopes", summary.scopes },
        { "tokenEndpointAuthMethod", summary.token_endpoint_auth_method },
    };
}

std::expected<Summary, std::string> read_pre_registered_oauth_client_summary(
    std::filesystem::path const& mcp_json_path, std::string_view server)
{
    std::string text;
    switch (read_text(std::filesystem::path(mcp_json_path).replace_filename("mcp-oauth.json"), text)) {
    case FileRead::Missing:
        return Summary {};
    case FileRead::Failed:
        return std::unexpected(std::string(OAUTH_SETTINGS_UNREADABLE));
    case FileRead::Read:
        break;
    }
    // NB: The JSON library skips a leading byte-order mark; a settings file with one is not plain JSON.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(std::string(OAUTH_SETTINGS_NOT_JSON));
    auto const settings = strict_json::parse_outside(text);
    if (!settings)
        return std::unexpected(std::string(OAUTH_SETTINGS_NOT_JSON));
    return summary_of(*settings, server);
}

} // namespace mcp_editable_config
