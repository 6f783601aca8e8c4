/*
 * Parses a version text into its numbers, pre-release and build metadata, and writes it back. The
 * parser cuts the optional parts off from the right, checks their identifiers, and then requires
 * exactly three numbers in what remains. The first violation ends the parse with a message. Since
 * leading zeros in the numbers and empty parts are refused, writing an accepted version gives the
 * original text again.
 */
#include "core/context/semantic_version.h"

#include "support/ascii.h"
#include "support/str_cat.h"

#include <algorithm>
#include <charconv>

namespace app_context {

namespace {

bool is_identifier_char(char c)
{
    return ascii::is_digit(c) || ascii::is_alpha(c) || c == '-';
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view what)
{
    // all_of is true for an empty range, so emptiness needs its own test; it catches the missing
    // number in "1..3".
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return ascii::is_digit(c); }))
        return std::unexpected(str_cat("invalid ", what, " version number: \"", part, "\""));
    // A single "0" is valid, "01" is not.
    if (part.size() > 1 && part.front() == '0')
        return std::unexpected(str_cat(what, " version number has a leading zero: \"", part, "\""));
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // With only digits left, the failure to expect is a value above the 64-bit maximum,
    // 18446744073709551615.
    if (error != std::errc {} || end != part.data() + part.size())
        return std::unexpected(str_cat(what, " version number is too large: \"", part, "\""));
    return value;
}

std::expected<void, std::string> check_identifiers(std::string_view list, std::string_view what, bool numeric_rule)
{
    std::size_t at = 0;
    // The "<=" gives a last round after a trailing dot: for "a." the second round starts at 2,
    // finds an empty identifier and fails. An empty list fails likewise, so "1.2.3-" is refused.
    while (at <= list.size()) {
        std::size_t end = list.find('.', at);
        if (end == std::string_view::npos)
            end = list.size();
        std::string_view const identifier = list.substr(at, end - at);
        at = end + 1;
        if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), is_identifier_char))
            return std::unexpected(str_cat("invalid ", what, " identifier: \"", identifier, "\""));
        bool const numeric = std::ranges::all_of(identifier, [](char c) { return ascii::is_digit(c); });
        // Concerns only identifiers made entirely of digits: as a pre-release "rc.01" fails while
        // "rc.0" and "01a" pass. Build metadata is checked without this rule, so "001" is fine
        // there.
        if (numeric_rule && numeric && identifier.size() > 1 && identifier.front() == '0')
            return std::unexpected(str_cat(what, " identifier has a leading zero: \"", identifier, "\""));
    }
    return {};
}

} // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text)
{
    SemanticVersion version;
    std::string_view core = text;
    // The plus sign is handled before the hyphen because build metadata may contain hyphens: in
    // "1.2.3+a-b" the other order would take "b" for a pre-release.
    if (std::size_t const plus = core.find('+'); plus != std::string_view::npos) {
        version.build_metadata = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (auto checked = check_identifiers(version.build_metadata, "build metadata", false); !checked)
            return std::unexpected(std::move(checked.error()));
    }
    // Cuts at the first hyphen, so later ones stay in the pre-release: "1.0.0-a-b" gives "a-b".
    if (std::size_t const dash = core.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (auto checked = check_identifiers(version.pre_release, "pre-release", true); !checked)
            return std::unexpected(std::move(checked.error()));
    }

    std::size_t const first_dot = core.find('.');
    std::size_t const second_dot = first_dot == std::string_view::npos ? first_dot : core.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos || core.find('.', second_dot + 1) != std::string_view::npos)
        return std::unexpected(str_cat("version must have three numbers: \"", text, "\""));

    auto major = parse_number(core.substr(0, first_dot), "major");
    if (!major)
        return std::unexpected(std::move(major.error()));
    // For "1.20.3" the dots are at 1 and 4, so the length is 4 - 1 - 1 = 2 and the part is "20".
    auto minor = parse_number(core.substr(first_dot + 1, second_dot - first_dot - 1), "minor");
    if (!minor)
        return std::unexpected(std::move(minor.error()));
    auto patch = parse_number(core.substr(second_dot + 1), "patch");
    if (!patch)
        return std::unexpected(std::move(patch.error()));
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string to_string(SemanticVersion const& version)
{
    std::string text = str_cat(version.major, ".", version.minor, ".", version.patch);
    if (!version.pre_release.empty())
        text.append(str_cat("-", version.pre_release));
    if (!version.build_metadata.empty())
        text.append(str_cat("+", version.build_metadata));
    return text;
}

} // namespace app_context
