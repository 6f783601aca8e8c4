#include "cua_actions/powershell_guard.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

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
    auto lowered = icu::UnicodeString::fromUTF8(icu::StringPiece(script.data(), static_cast<std::int32_t>(script.size())));
    lowered.toLower(icu::Locale::getRoot());
    icu::UnicodeString collapsed;
    bool pending_blank = false;
    for (std::int32_t at = 0; at < lowered.length(); at = lowered.moveIndex32(at, 1)) {
        UChar32 const c = lowered.char32At(at);
        if (u_isUWhiteSpace(c)) {
            pending_blank = !collapsed.isEmpty();
            continue;
        }
        if (pending_blank)
            collapsed.append(UChar32{' '});
        pending_blank = false;
        collapsed.append(c);
    }
    std::string text;
    collapsed.toUTF8String(text);
    return text;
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
