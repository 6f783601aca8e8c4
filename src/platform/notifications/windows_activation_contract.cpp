/*
 * Derives a stable GUID from an AUMID, formats it, and recovers the notice id from a launch
 * argument.
 */
#include "platform/notifications/windows_activation_contract.h"

#include "support/sha256.h"

#include <algorithm>

namespace notifications::windows_activation_contract {

ActivatorGuid activator_guid(std::string_view aumid)
{
    sha256::Sha256 digest;
    digest.update(GUID_DERIVATION_PREFIX);
    digest.update(aumid);
    auto const bytes = digest.finish();
    ActivatorGuid guid {};
    std::copy_n(bytes.begin(), guid.size(), guid.begin());
    // Keeps the low four bits and sets the version: 0xF3 becomes 0x83. Two lines down the low six
    // bits stay, so 0xF3 becomes 0xB3.
    guid[6] = static_cast<std::uint8_t>((guid[6] & 0x0F) | 0x80);
    guid[8] = static_cast<std::uint8_t>((guid[8] & 0x3F) | 0x80);
    return guid;
}

std::string activator_guid_text(ActivatorGuid const& guid)
{
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text = "{";
    for (std::size_t i = 0; i < guid.size(); ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += DIGITS[guid[i] >> 4];
        text += DIGITS[guid[i] & 0x0F];
    }
    text += '}';
    return text;
}

std::optional<std::string> activation_event_id(std::string_view expected_aumid, std::string_view actual_aumid,
                                               std::string_view arguments)
{
    if (actual_aumid != expected_aumid)
        return std::nullopt;
    // An empty id is refused: "kelvo-task:7" yields "7", while "kelvo-task:" alone yields nothing.
    if (!arguments.starts_with(LAUNCH_ARGUMENT_PREFIX) || arguments.size() == LAUNCH_ARGUMENT_PREFIX.size())
        return std::nullopt;
    return std::string(arguments.substr(LAUNCH_ARGUMENT_PREFIX.size()));
}

} // namespace notifications::windows_activation_contract
