// base64url without padding, for the desktop-entry ids the open-with choices carry through the page.
#include "platform/open_paths/commands.h"

#include "support/base64.h"

#include <algorithm>

namespace open_paths {

std::string base64url_encode(std::string_view bytes)
{
    std::string text = base64::encode(bytes);
    // A single byte encodes to two symbols and "==", of which only the two symbols stay.
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::expected<std::string, std::string> base64url_decode(std::string_view text)
{
    std::string standard(text);
    for (std::size_t i = 0; i < standard.size(); ++i) {
        char& c = standard[i];
        // The replacements below are one for one, so the reported offset also holds in the
        // caller's text.
        if (c == '+' || c == '/' || c == '=')
            return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset "
                                   + std::to_string(i) + ".");
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // A remainder of one symbol carries six bits, too few for a byte.
    if (standard.size() % 4 == 1)
        return std::unexpected(std::string("Invalid input length."));
    // Restores the padding: 6 symbols gain two "=", 7 gain one, and 8 gain none because of the
    // outer % 4.
    standard.append((4 - standard.size() % 4) % 4, '=');
    return base64::decode(standard);
}

} // namespace open_paths
