/*
 * Turns the current keyboard language identifier into a small status and its JSON form. The lookup
 * and the classification are separate, so the rule can be applied to any identifier.
 */
#include "app/run/keyboard_input.h"

#include "platform/keyboard_layout.h"

#include <array>
#include <charconv>

namespace keyboard_input {

static constexpr std::uint16_t PRIMARY_LANGUAGE_MASK = 0x03ff;
static constexpr std::uint16_t LANG_ENGLISH = 0x09;

static std::string hex4(std::uint16_t value)
{
    std::array<char, 4> digits{};
    auto const [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
    (void)error; // four digits always hold a 16-bit value
    std::string text = "0x";
    // Pads to four digits: 0x409 converts to "409", gets one zero and becomes "0x0409".
    text.append(4 - static_cast<std::size_t>(end - digits.data()), '0');
    text.append(digits.data(), end);
    return text;
}

KeyboardInputStatus keyboard_input_status(std::uint16_t language_id)
{
    if (language_id == 0)
        return {.source_id = "unknown", .is_english = true, .needs_warning = false};
    // The mask drops the regional bits: 0x0809 and 0x0409 both leave 0x09 and count as English,
    // while 0x0407 leaves 0x07 and warns.
    bool const english = (language_id & PRIMARY_LANGUAGE_MASK) == LANG_ENGLISH;
    return {.source_id = hex4(language_id), .is_english = english, .needs_warning = !english};
}

KeyboardInputStatus get_keyboard_input_status()
{
    return keyboard_input_status(keyboard_layout::current_input_language_id());
}

OrderedJson to_ordered_json(KeyboardInputStatus const& status)
{
    OrderedJson json = OrderedJson::object();
    json["sourceId"] = status.source_id;
    json["isEnglish"] = status.is_english;
    json["needsWarning"] = status.needs_warning;
    return json;
}

} // namespace keyboard_input
