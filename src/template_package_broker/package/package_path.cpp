/*
 * Turns raw names from archives, manifests and folder walks into one checked NFC spelling, or into
 * an error text. The text rules sit in normalize_entry_path; normalize_package_path adds the depth
 * rule to its result, and the functions that take folders build a relative path with "/" and hand
 * it to that one. The depth is counted on the normalised text, which is also what the caller gets
 * back.
 */
#include "template_package_broker/package/package_path.h"

#include "support/ascii.h"
#include "support/json.h"
#include "support/str_cat.h"
#include "support/unicode.h"
#include "support/utf8.h"
#include "template_package_broker/foundation/package_errors.h"

#include <algorithm>
#include <vector>

namespace template_package_broker::package::package_path {

namespace {

constexpr std::string_view SKILL_FOLDER_PREFIX = "dep_skill_";
constexpr std::size_t MAX_SKILL_NAME_BYTES = 128;

std::unexpected<std::string> path_invalid() { return std::unexpected(std::string(PATH_INVALID)); }

// Needs valid UTF-8, since each step moves on by the decoded length; normalize_entry_path tests
// that first. "/" is not in the list because it separates components.
bool has_forbidden_code_point(std::string_view name)
{
    for (std::size_t at = 0; at < name.size();) {
        auto const decoded = utf8::decode(name, at);
        char32_t const c = decoded.value;
        if (c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
            return true;
        // Compared as code points, not bytes: U+0085 is caught, while a continuation byte 0x85
        // inside a longer character is not mistaken for it.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return true;
        at += decoded.length;
    }
    return false;
}

// CON, PRN, AUX, NUL, and COM or LPT with a digit 1 to 9 or a superscript one, two or three, as the stem before
// the first dot in any letter case: Windows opens a device for such a name.
bool is_device_stem(std::string_view component)
{
    std::string const stem = ascii::to_upper(component.substr(0, component.find('.')));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    if (!stem.starts_with("COM") && !stem.starts_with("LPT"))
        return false;
    // COM1 to COM9 match here; COM0 is an ordinary name, and so is COM10, whose tail fails the
    // test below.
    if (stem.size() == 4)
        return stem[3] >= '1' && stem[3] <= '9';
    std::string_view const tail = std::string_view(stem).substr(3);
    // A superscript digit takes two bytes in UTF-8, so such a stem is five bytes long and does not
    // meet the four-byte case above.
    return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

bool is_valid_component(std::string_view component)
{
    if (component.empty() || component == "." || component == "..")
        return false;
    if (component.back() == ' ' || component.back() == '.')
        return false;
    return !is_device_stem(component);
}

// Keeps empty components: "a//b" gives "a", "" and "b", which lets the caller refuse doubled
// slashes. The result has at least one element, and its views point into the text of `path`, which
// must outlive them.
std::vector<std::string_view> split_components(std::string_view path)
{
    std::vector<std::string_view> components;
    for (std::size_t start = 0;;) {
        auto const slash = path.find('/', start);
        auto const length = slash == std::string_view::npos ? std::string_view::npos : slash - start;
        components.push_back(path.substr(start, length));
        if (slash == std::string_view::npos)
            return components;
        start = slash + 1;
    }
}

bool is_skill_folder_name(std::string_view component)
{
    if (!component.starts_with(SKILL_FOLDER_PREFIX))
        return false;
    auto const name = component.substr(SKILL_FOLDER_PREFIX.size());
    if (name.empty() || name.size() > MAX_SKILL_NAME_BYTES || !ascii::is_alnum(name.front()))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return ascii::is_alnum(c) || c == '_' || c == '-'; });
}

} // namespace

std::expected<std::string, std::string> normalize_entry_path(std::string_view raw, std::uint64_t max_components)
{
    if (!utf8::is_valid(raw) || raw.empty() || raw.front() == '/' || raw.front() == '\\')
        return path_invalid();
    if (has_forbidden_code_point(raw))
        return path_invalid();
    std::string_view remainder = raw;
    // A ZIP names a folder with a "/" at the end, so "docs/" and "docs" come out as the same path.
    while (!remainder.empty() && remainder.back() == '/')
        remainder.remove_suffix(1);
    if (remainder.empty())
        return path_invalid();
    auto const components = split_components(remainder);
    if (components.size() > max_components)
        return path_invalid();
    if (!std::all_of(components.begin(), components.end(), is_valid_component))
        return path_invalid();
    return unicode::to_nfc(remainder);
}

std::expected<std::string, std::string> normalize_package_path(std::string_view raw, std::uint64_t limit)
{
    // No component limit is passed, so a path that is too deep gets the detailed depth error below
    // instead of the plain path error.
    auto normalized = normalize_entry_path(raw);
    if (!normalized)
        return normalized;
    auto const components = split_components(*normalized);
    bool const skill = components.size() >= 3 && components[0] == "dependencies" && is_skill_folder_name(components[1]);
    // Taking two off cannot wrap, since a skill path has at least three components.
    // "dependencies/dep_skill_x/docs/a.md" has four and counts as depth 2.
    std::uint64_t const depth = components.size() - (skill ? 2 : 0);
    if (depth <= limit)
        return normalized;
    Json const details { { "actual", depth }, { "limit", limit }, { "path", *normalized }, { "skill", skill } };
    return std::unexpected(str_cat(PATH_DEPTH_EXCEEDED, ":", details.dump()));
}

std::expected<std::string, std::string> relative_package_path(
    std::filesystem::path const& root, std::filesystem::path const& path)
{
    // Whole components compared; empty steps (from doubled or trailing separators) and "." steps carry no name.
    auto const named = [](std::filesystem::path const& whole) {
        std::vector<std::string> steps;
        for (auto const& step : whole) {
            if (!step.empty() && step != ".")
                steps.push_back(step.native());
        }
        return steps;
    };
    auto const root_steps = named(root);
    auto const path_steps = named(path);
    // The size test keeps std::equal from reading past the end of a shorter path. Whole steps are
    // compared, so "/a/bc" is not below "/a/b".
    if (path_steps.size() < root_steps.size() || !std::equal(root_steps.begin(), root_steps.end(), path_steps.begin()))
        return path_invalid();
    std::string joined;
    for (std::size_t i = root_steps.size(); i < path_steps.size(); ++i) {
        if (!utf8::is_valid(path_steps[i]))
            return path_invalid();
        if (!joined.empty())
            joined.push_back('/');
        joined += path_steps[i];
    }
    // A path equal to the root leaves `joined` empty, which is refused as an invalid path;
    // folder_package_path answers that case before it gets here.
    return normalize_package_path(joined, PACKAGE_DEPTH_LIMIT);
}

std::expected<std::string, std::string> folder_package_path(
    std::filesystem::path const& root, std::filesystem::path const& folder)
{
    if (folder.lexically_normal() == root.lexically_normal())
        return std::string();
    return relative_package_path(root, folder);
}

std::expected<std::string, std::string> child_package_path(std::string const& folder, std::string const& name)
{
    // NB: The folder's path is normalised already; NFC does not compose across "/", so normalising the joined
    // text gives what normalising the raw whole path would.
    if (!utf8::is_valid(name))
        return path_invalid();
    // For the root's empty path no "/" is put in front, as a leading one would be refused.
    return normalize_package_path(folder.empty() ? name : folder + "/" + name, PACKAGE_DEPTH_LIMIT);
}

} // namespace template_package_broker::package::package_path
