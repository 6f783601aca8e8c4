#include "platform/x11/display_descriptors.h"

#include <charconv>

namespace platform_x11 {

namespace {

constexpr std::size_t EDID_BLOCK = 128;
constexpr std::size_t FIRST_DESCRIPTOR = 54;
constexpr std::size_t DESCRIPTOR_SIZE = 18;
constexpr std::size_t DESCRIPTOR_COUNT = 4;
constexpr std::uint8_t MONITOR_NAME_TAG = 0xFC;

bool is_display_descriptor(std::span<std::uint8_t const> descriptor)
{
    // A detailed timing starts with a non-zero pixel clock; display descriptors with 00 00 00.
    return descriptor[0] == 0 && descriptor[1] == 0 && descriptor[2] == 0;
}

std::string_view trim(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

} // namespace

std::optional<std::string> edid_monitor_name(std::span<std::uint8_t const> edid)
{
    if (edid.size() < EDID_BLOCK)
        return std::nullopt;
    for (std::size_t i = 0; i < DESCRIPTOR_COUNT; ++i) {
        auto const descriptor = edid.subspan(FIRST_DESCRIPTOR + i * DESCRIPTOR_SIZE, DESCRIPTOR_SIZE);
        if (!is_display_descriptor(descriptor) || descriptor[3] != MONITOR_NAME_TAG)
            continue;
        std::string name;
        for (std::uint8_t const byte : descriptor.subspan(5)) {
            if (byte == '\n')
                break;
            // The descriptor holds ASCII; anything else would reach the interface as broken text.
            name.push_back(byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?');
        }
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        if (name.empty())
            return std::nullopt;
        return name;
    }
    return std::nullopt;
}

std::optional<double> xft_scale_factor(std::string_view resources)
{
    constexpr std::string_view KEY = "Xft.dpi";
    while (!resources.empty()) {
        auto const end = resources.find('\n');
        std::string_view line = resources.substr(0, end);
        resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
        line = trim(line);
        if (!line.starts_with(KEY))
            continue;
        std::string_view rest = trim(line.substr(KEY.size()));
        if (!rest.starts_with(':'))
            continue;
        rest = trim(rest.substr(1));
        double dpi = 0;
        auto const [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), dpi);
        if (error != std::errc() || stop != rest.data() + rest.size() || !(dpi > 0) || dpi > 96.0 * 16)
            return std::nullopt;
        return dpi / 96.0;
    }
    return std::nullopt;
}

} // namespace platform_x11
