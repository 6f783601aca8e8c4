// The small parameter routines every command frame builder shares. Pure; safe on any thread.
#pragma once

#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway_client {

// Inserts `value` trimmed of Unicode white space under `key` (replacing an earlier value); does nothing when the
// value is absent or blank. The untrimmed text is never written.
void insert_optional_string(Json& target, std::string_view key, std::optional<std::string_view> value);

// Inserts `value` unchanged under `key`; an absent value or JSON null inserts nothing.
void insert_optional_value(Json& target, std::string_view key, std::optional<Json> value);

// The trimmed text, or "{label} must be a non-empty string" when the value is absent or blank.
[[nodiscard]] std::expected<std::string, std::string> normalize_required_string(std::string_view label,
                                                                                std::optional<std::string_view> value);

// Copies `source[key]` deeply into `target[key]` when it is an object and answers true; otherwise leaves the target
// unchanged and answers false.
[[nodiscard]] bool copy_object_field(Json& target, Json const& source, std::string_view key);

// The member `key` of `object` when `object` is an object and that member is a string; otherwise nothing.
[[nodiscard]] std::optional<std::string_view> string_member(Json const& object, std::string_view key);

// The text trimmed of Unicode white space when it is given and not blank; otherwise nothing. Views into `value`.
[[nodiscard]] std::optional<std::string_view> trimmed_non_blank(std::optional<std::string_view> value);

// Every entry trimmed, blank entries dropped, order and repeats kept.
[[nodiscard]] Json trimmed_non_blank_strings(std::optional<std::vector<std::string>> const& values);

} // namespace gateway_client
