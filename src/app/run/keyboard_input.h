// Which input language the keyboard is set to, and whether the interface should warn that it is not English.
// Answered at once on the caller's thread; a snapshot of the moment of the call.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <string>

namespace keyboard_input {

struct KeyboardInputStatus {
    std::string source_id = "unknown"; // "0x0409"; "unknown" for identifier 0
    bool is_english = true;            // the primary language (low 10 bits) is English (0x09); true when unknown
    bool needs_warning = false;        // !is_english; an unknown layout raises no warning
};

// The status of an input language identifier (0: unknown).
[[nodiscard]] KeyboardInputStatus keyboard_input_status(std::uint16_t language_id);

// The status of the keyboard layout X applies now; a layout X cannot show counts as unknown. Never fails.
[[nodiscard]] KeyboardInputStatus get_keyboard_input_status();

// {"sourceId", "isEnglish", "needsWarning"}, in that order.
[[nodiscard]] OrderedJson to_ordered_json(KeyboardInputStatus const& status);

} // namespace keyboard_input
