// The parts of a navigation address that the shell's hooks decide on. Web views hand over addresses that their
// own parser has already normalised; this reads them the same way (scheme and host lower-cased, a port equal to
// the scheme's default dropped), so a decision never depends on how a page spelled the address.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct UrlParts {
    std::string scheme {};              // without the colon
    std::string host {};                // empty when the address has no host
    std::optional<std::uint16_t> port {}; // none when absent or equal to the scheme's default
};

// Nothing when the text does not start with a valid scheme ("letter (letter | digit | + | - | .)* :"), or when
// its authority holds a port that is not a number up to 65535 or an unterminated "[" host.
[[nodiscard]] std::optional<UrlParts> parse_url_parts(std::string_view url);

} // namespace shell
