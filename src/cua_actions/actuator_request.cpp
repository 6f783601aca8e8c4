#include "cua_actions/actuator_request.h"

#include "support/str_cat.h"
#include "support/strict_json.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

namespace cua_actions {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string_view first_non_blank_line(std::string_view input)
{
    while (!input.empty()) {
        auto const end = input.find('\n');
        auto const line = string_utils::trim_white_space(input.substr(0, end));
        if (!line.empty())
            return line;
        if (end == std::string_view::npos)
            break;
        input.remove_prefix(end + 1);
    }
    return {};
}

// The reader's own description without its exception prefix ("[json.exception.parse_error.101] ").
std::string reader_message(std::string_view what)
{
    if (what.starts_with('[')) {
        if (auto const close = what.find("] "); close != std::string_view::npos)
            what.remove_prefix(close + 2);
    }
    return std::string(what);
}

} // namespace

std::expected<ActuatorRequest, std::string> read_request(std::string_view input)
{
    if (!utf8::is_valid(input))
        return std::unexpected(std::string("Failed to read stdin"));
    auto const line = first_non_blank_line(input);
    if (line.empty())
        return std::unexpected(std::string("No input received on stdin"));
    // NB: The JSON reader would skip a byte-order mark; the protocol has none, so one makes the line invalid.
    if (line.starts_with(BYTE_ORDER_MARK))
        return std::unexpected(std::string(
            "Invalid request JSON: parse error at line 1, column 1: syntax error while parsing value - "
            "unexpected byte-order mark (U+FEFF)"));
    auto parsed_line = strict_json::parse_outside(line);
    if (!parsed_line)
        return std::unexpected(str_cat("Invalid request JSON: ", reader_message(parsed_line.error().message)));
    Json const& request = *parsed_line;
    if (!request.is_object())
        return std::unexpected(std::string("Missing action in request"));
    auto const action = request.find("action");
    if (action == request.end() || !action->is_string() || action->get_ref<std::string const&>().empty())
        return std::unexpected(std::string("Missing action in request"));
    ActuatorRequest parsed{.action = action->get<std::string>()};
    if (auto const params = request.find("params"); params != request.end())
        parsed.params = *params;
    return parsed;
}

} // namespace cua_actions
