/*
 * Writes the colon-separated capacity error and later turns such an error, or its JSON
 * counterpart, into JSON that carries a skill's display name. with_skill_name checks the label
 * first, lets capacity_fields choose a reader by the error's prefix, then judges the object and
 * the two numbers. Both readers end in the same CapacityFields, so the checks after them are
 * shared. A step that fails hands back the error text as it came in, and nothing is kept between
 * calls.
 */
#include "template_package_broker/skills/skill_capacity.h"

#include "support/json.h"
#include "support/str_cat.h"
#include "support/strict_json.h"
#include "support/unicode_trim.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/skills/skill_labels.h"

#include <algorithm>
#include <optional>

namespace template_package_broker {

std::string skill_capacity_error(std::string_view object, std::uint64_t actual, std::uint64_t limit)
{
    // An object of "maxDepth" with 17 and 16 ends the text in ":maxDepth:17:16".
    // capacity_fields_of_text can read it back only while the object itself holds no colon.
    return str_cat(SKILL_RESOURCES_INVALID, ":", object, ":", actual, ":", limit);
}

} // namespace template_package_broker

namespace template_package_broker::skills::capacity {

// A JSON error longer than this is passed through unread.
static constexpr std::size_t MAX_CAPACITY_JSON_BYTES = 8'192;
// Actual values from 2^53 on could not be told apart once a script reads them as doubles.
static constexpr std::uint64_t MAX_CAPACITY_ACTUAL_EXCLUSIVE = std::uint64_t { 1 } << 53;

// The values as parsed, not yet judged: object may be an unknown name and actual may lie below
// limit until with_skill_name has checked them.
struct CapacityFields {
    std::string object;
    std::uint64_t actual = 0;
    std::uint64_t limit = 0;
};

// Digits with one optional leading "+", nothing else, within 64 bits.
static std::optional<std::uint64_t> capacity_decimal(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // Also catches a lone "+", which is empty once its sign is gone.
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // Dividing keeps the test itself from wrapping. After 1844674407370955161 a last digit 5
        // still fits, giving UINT64_MAX, while for 6 the bound drops to 1844674407370955160 and
        // the number is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

static std::optional<CapacityFields> capacity_fields_of_text(std::string_view rest)
{
    auto const first = rest.find(':');
    if (first == std::string_view::npos)
        return std::nullopt;
    auto const second = rest.find(':', first + 1);
    // Exactly two colons may follow the code, so "fileCount:5:3:1" is refused rather than split at
    // a guess.
    if (second == std::string_view::npos || rest.find(':', second + 1) != std::string_view::npos)
        return std::nullopt;
    auto const actual = capacity_decimal(rest.substr(first + 1, second - first - 1));
    auto const limit = capacity_decimal(rest.substr(second + 1));
    if (!actual || !limit)
        return std::nullopt;
    return CapacityFields { std::string(rest.substr(0, first)), *actual, *limit };
}

static std::optional<CapacityFields> capacity_fields_of_json(std::string_view error)
{
    if (error.size() > MAX_CAPACITY_JSON_BYTES)
        return std::nullopt;
    auto const value = strict_json::parse(error, MAX_PACKAGE_JSON_DEPTH);
    if (!value || !value->is_object())
        return std::nullopt;
    auto const code = value->find("code");
    auto const details = value->find("details");
    if (code == value->end() || !code->is_string() || code->get_ref<std::string const&>() != SKILL_RESOURCES_INVALID
        || details == value->end() || !details->is_object())
        return std::nullopt;
    auto const object = details->find("object");
    auto const actual = details->find("actual");
    auto const limit = details->find("limit");
    // NB: Only a parsed non-negative integer is unsigned here: "-0", 1.0 and 1e3 are not.
    if (object == details->end() || !object->is_string() || actual == details->end() || !actual->is_number_unsigned()
        || limit == details->end() || !limit->is_number_unsigned())
        return std::nullopt;
    return CapacityFields { object->get<std::string>(), actual->get<std::uint64_t>(), limit->get<std::uint64_t>() };
}

static std::optional<CapacityFields> capacity_fields(std::string_view error)
{
    auto const prefix_size = SKILL_RESOURCES_INVALID.size() + 1;
    // The size test keeps the index in range when the error is the bare code. Text that has the
    // prefix but does not parse is not tried as JSON afterwards.
    if (error.starts_with(SKILL_RESOURCES_INVALID) && error.size() >= prefix_size && error[prefix_size - 1] == ':')
        return capacity_fields_of_text(error.substr(prefix_size));
    return capacity_fields_of_json(error);
}

std::string with_skill_name(std::string error, std::string_view display_name)
{
    auto const label = string_utils::trim_white_space(display_name);
    if (!skill_label_acceptable(label, SkillLabelRule::Capacity))
        return error;
    auto const fields = capacity_fields(error);
    if (!fields)
        return error;
    // Both readers accept any object name, so the known ones are enforced here.
    if (std::ranges::find(SKILL_CAPACITY_OBJECTS, fields->object) == SKILL_CAPACITY_OBJECTS.end())
        return error;
    // Reaching a limit is not exceeding it: 17 against 16 goes on, 16 against 16 comes back
    // unchanged. The limit needs no 2^53 test of its own, being smaller than actual.
    if (fields->actual >= MAX_CAPACITY_ACTUAL_EXCLUSIVE || fields->actual <= fields->limit)
        return error;
    // The message is rebuilt from the parsed values, so a JSON error's own message is dropped and
    // a leading "+" disappears from the numbers.
    Json const named { { "code", SKILL_RESOURCES_INVALID },
        { "details",
            { { "actual", fields->actual }, { "displayName", label }, { "limit", fields->limit },
                { "object", fields->object } } },
        { "message", skill_capacity_error(fields->object, fields->actual, fields->limit) } };
    return named.dump();
}

} // namespace template_package_broker::skills::capacity
