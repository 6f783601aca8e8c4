#include "logging/redact.h"

#include "logging/log_record.h"
#include "logging/truncate.h"

#include "support/ascii.h"
#include "support/utf8.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace logging {

// The letters of a lower-case word as bits, 'a' the lowest.
static constexpr std::uint32_t letters_of(std::string_view word)
{
    std::uint32_t mask = 0;
    for (char c : word) {
        if (c >= 'a' && c <= 'z')
            mask |= std::uint32_t{1} << (c - 'a');
    }
    return mask;
}

static bool is_secret_lookup(std::string_view lookup, std::uint32_t letters)
{
    static constexpr std::array<std::string_view, 7> CONTAINED = {
        "apikey", "authorization", "password", "refreshtoken", "accesstoken", "cookie", "secret"};
    static constexpr auto CONTAINED_LETTERS = [] {
        std::array<std::uint32_t, CONTAINED.size()> masks{};
        for (std::size_t i = 0; i < CONTAINED.size(); ++i)
            masks[i] = letters_of(CONTAINED[i]);
        return masks;
    }();
    // NB: A word can only be inside a key that has every one of its letters; most keys lack some letter of every
    // word, so they are told apart without a search.
    for (std::size_t i = 0; i < CONTAINED.size(); ++i) {
        if ((letters & CONTAINED_LETTERS[i]) == CONTAINED_LETTERS[i] && lookup.find(CONTAINED[i]) != std::string_view::npos)
            return true;
    }
    return lookup.ends_with("token");
}

bool is_secret_key(std::string_view key)
{
    // NB: Keys are short; the lower-cased letters and digits of one are gathered on the stack, so a record's keys
    // cost no allocation.
    constexpr std::size_t ON_STACK = 64;
    char stack[ON_STACK];
    std::string heap;
    char* lookup = stack;
    if (key.size() > ON_STACK) {
        heap.resize(key.size());
        lookup = heap.data();
    }
    std::size_t length = 0;
    std::uint32_t letters = 0;
    for (char c : key) {
        c = ascii::to_lower(c);
        if (ascii::is_lower(c))
            letters |= std::uint32_t{1} << (c - 'a');
        else if (!ascii::is_digit(c))
            continue;
        lookup[length++] = c;
    }
    return is_secret_lookup(std::string_view(lookup, length), letters);
}

static void redact_in_place(Json& value, std::size_t depth)
{
    if (value.is_string()) {
        value = truncate_string(value.get_ref<std::string const&>());
        return;
    }
    if (!value.is_array() && !value.is_object())
        return;
    if (depth >= MAX_REDACTION_DEPTH) {
        value = std::string(REDACTED);
        return;
    }
    if (value.is_array()) {
        for (auto& item : value)
            redact_in_place(item, depth + 1);
        return;
    }
    for (auto& member : value.items()) {
        if (is_secret_key(member.key()))
            member.value() = std::string(REDACTED);
        else
            redact_in_place(member.value(), depth + 1);
    }
}

Json redact_value(Json value)
{
    redact_in_place(value, 0);
    return value;
}

// Object keys are written as given; one that is not UTF-8 goes through the general writer, which replaces what is
// broken with U+FFFD.
static void append_key(std::string& out, std::string const& key)
{
    if (utf8::is_valid(key))
        append_json_string(out, key);
    else
        out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
}

static void append_redacted(std::string& out, Json const& value, std::size_t depth)
{
    switch (value.type()) {
    case Json::value_t::string:
        append_bounded_json_string(out, value.get_ref<std::string const&>());
        return;
    case Json::value_t::array:
    case Json::value_t::object:
        if (depth >= MAX_REDACTION_DEPTH) {
            append_json_string(out, REDACTED);
            return;
        }
        if (value.is_array()) {
            out.push_back('[');
            bool first = true;
            for (auto const& item : value.get_ref<Json::array_t const&>()) {
                if (!first)
                    out.push_back(',');
                first = false;
                append_redacted(out, item, depth + 1);
            }
            out.push_back(']');
            return;
        }
        out.push_back('{');
        {
            bool first = true;
            for (auto const& [key, member] : value.get_ref<Json::object_t const&>()) {
                if (!first)
                    out.push_back(',');
                first = false;
                append_key(out, key);
                out.push_back(':');
                if (is_secret_key(key))
                    append_json_string(out, REDACTED);
                else
                    append_redacted(out, member, depth + 1);
            }
        }
        out.push_back('}');
        return;
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
        char digits[24];
        auto const end = value.is_number_unsigned()
                             ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                             : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
        out.append(digits, end);
        return;
    }
    default:
        // Floating-point numbers (and what parsing never gives) keep the general writer's exact form.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
}

void append_redacted_json(std::string& out, Json const& value) { append_redacted(out, value, 0); }

} // namespace logging
