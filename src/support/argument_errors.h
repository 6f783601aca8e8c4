// The fixed failure texts of command argument reading, shared by the dispatcher and its tests.
#pragma once

#include "support/json.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace argument_errors {

// "invalid args `KEY` for command `NAME`: REASON"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "command NAME missing required key KEY"
std::string missing_required_key(std::string_view command, std::string_view key);
// "command NAME expected a value for key KEY but the IPC call used a bytes payload"
std::string bytes_payload(std::string_view command, std::string_view key);
// "invalid type: FOUND, expected EXPECTED", FOUND describing the JSON value (integer `5`, string "x", map...).
std::string invalid_type(Json const& found, std::string_view expected);
// "invalid value: FOUND, expected EXPECTED" for numbers out of the declared range.
std::string invalid_value(Json const& found, std::string_view expected);
// "invalid length LENGTH, expected EXPECTED" for a record given as an array of the wrong length.
std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `FOUND`, expected `A` or `B`" for a text outside a closed set of choices.
std::string unknown_variant(std::string_view found, std::span<std::string_view const> choices);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "Command NAME not found", answered for a name outside the command table.
std::string command_not_found(std::string_view command);

} // namespace argument_errors
