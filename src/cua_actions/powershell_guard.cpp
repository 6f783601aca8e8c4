#include "cua_actions/powershell_guard.h"

#include "cua_actions/unicode_lower.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <algorithm>
#include <array>

namespace cua_actions {

namespace {

constexpr std::array<std::string_view, 11> BLOCKED_FRAGMENTS = {
    "set-executionpolicy",
    "start-process -verb runas",
    "invoke-expression",
    "iex ",
    "downloadstring(",
    "remove-item -recurse -force",
    "format-volume",
    "clear-disk",
    "stop-computer",
    "restart-computer",
    "shutdown",
};

} // namespace

std::string powershell_check_text(std::string_view script)
{
    auto const lowered = unicode_lowered(script); // well-formed UTF-8 from here on
    std::string collapsed;
    bool pending_blank = false;
    for (std::size_t at = 0; at < lowered.size();) {
        auto const code_point = utf8::decode(lowered, at);
        std::size_t const length = std::max<std::size_t>(code_point.length, 1);
        if (code_point.length > 0 && string_utils::is_white_space(code_point.value)) {
            pending_blank = !collapsed.empty();
            at += length;
            continue;
        }
        if (pending_blank)
            collapsed.push_back(' ');
        pending_blank = false;
        collapsed.append(lowered, at, length);
        at += length;
    }
    return collapsed;
}

std::optional<std::string_view> blocked_powershell_fragment(std::string_view script)
{
    auto const text = powershell_check_text(script);
    for (auto const fragment : BLOCKED_FRAGMENTS) {
        if (text.find(fragment) != std::string::npos)
            return fragment;
    }
    return std::nullopt;
}

} // namespace cua_actions
