// The address of the interface's development server, kept in the configuration although the shipped program
// never loads from it. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app_context {

struct DevServerUrl {
    std::string scheme {};
    std::string host {};
    std::optional<std::uint16_t> port {};
    std::string path {};

    friend bool operator==(DevServerUrl const&, DevServerUrl const&) = default;
};

// "scheme://host[:port][/path]" with an "http" or "https" scheme and a non-empty host; the path defaults to
// "/". The error text names what is wrong.
[[nodiscard]] std::expected<DevServerUrl, std::string> parse_dev_server_url(std::string_view text);

} // namespace app_context
