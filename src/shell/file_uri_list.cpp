/*
 * Cuts clipboard text into lines, judges each as a URI and collects the paths that pass, up to a
 * shared limit. A line that fails is dropped without ending the walk. Within a URI the raw text is
 * checked first, then decoded, and the decoded bytes are checked again, because escapes can
 * produce bytes the raw text did not show.
 */
#include "shell/file_uri_list.h"

#include "support/utf8.h"

#include <algorithm>

namespace shell {

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Setting bit 0x20 lowers a letter: 'C' (0x43) becomes 'c' (0x63) and gives 12.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        return (c | 0x20) - 'a' + 10;
    return -1;
}

static bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // The prefix must be given in lower case. Its ':' and '/' have bit 0x20 set already, so
        // they compare unchanged.
        if ((text[i] | 0x20) != prefix[i])
            return false;
    }
    return true;
}

static std::optional<std::string> percent_decoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs three characters from the '%' on; a text ending in "%4" has two left and
        // fails as a whole.
        if (text.size() - i < 3)
            return std::nullopt;
        int const high = hex_value(text[i + 1]);
        int const low = hex_value(text[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter 'A'. The loop's own step then passes the '%',
        // and the extra two pass the digits.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::optional<std::string> file_uri_path(std::string_view uri)
{
    if (!starts_with_ignoring_case(uri, "file://"))
        return std::nullopt;
    auto rest = uri.substr(7);
    auto const slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto const host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost")
        return std::nullopt;
    auto const path = rest.substr(slash);
    // A query or fragment has no meaning for a local file; a URI carrying one is not a plain file name. Control
    // bytes are never part of a URI (a name holding one is written escaped).
    bool const has_control = std::ranges::any_of(path, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    // Tested before decoding, so a file name that contains '?' or '#' still passes when it is
    // written as %3F or %23.
    if (has_control || path.find_first_of("?#") != std::string_view::npos)
        return std::nullopt;
    auto decoded = percent_decoded(path);
    if (!decoded || !utf8::is_valid(*decoded))
        return std::nullopt;
    return decoded;
}

template <typename Each>
static void for_each_line(std::string_view text, Each each)
{
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        each(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

std::vector<std::string> uri_list_paths(std::string_view text)
{
    std::vector<std::string> paths;
    for_each_line(text, [&paths](std::string_view line) {
        if (line.starts_with('#') || paths.size() == MAX_LISTED_PATHS)
            return;
        if (auto path = file_uri_path(line))
            paths.push_back(std::move(*path));
    });
    return paths;
}

std::vector<std::string> gnome_copied_files_paths(std::string_view text)
{
    auto const end = text.find('\n');
    auto first = text.substr(0, end);
    if (first.ends_with('\r'))
        first.remove_suffix(1);
    // Also refuses an action line with no newline after it. Without that test, npos + 1 would wrap
    // to 0 and the action line itself would be walked as a URI.
    if ((first != "copy" && first != "cut") || end == std::string_view::npos)
        return {};
    std::vector<std::string> paths;
    for_each_line(text.substr(end + 1), [&paths](std::string_view line) {
        if (paths.size() == MAX_LISTED_PATHS)
            return;
        if (auto path = file_uri_path(line))
            paths.push_back(std::move(*path));
    });
    return paths;
}

} // namespace shell
