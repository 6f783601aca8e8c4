// Redaction of structured log data. Pure; any thread.
#pragma once

#include "support/json.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

inline constexpr std::string_view REDACTED = "[REDACTED]";
// Deeper containers than this are not walked; they are written as "[REDACTED]" so that a pathological value can
// neither exhaust the stack nor slip a secret past the walk.
inline constexpr std::size_t MAX_REDACTION_DEPTH = 128;

// Whether a key names a secret: its ASCII letters and digits, lower-cased, contain apikey, authorization,
// password, refreshtoken, accesstoken, cookie or secret, or end with token.
bool is_secret_key(std::string_view key);

// A copy in which every secret key's value, at any depth, is "[REDACTED]" and every string went through
// truncate_string. Keys, numbers, booleans and null are unchanged.
Json redact_value(Json value);

// Appends redact_value(value) as compact JSON, byte for byte what its dump(-1, ' ', false, replace) gives, without
// building the copy. Throws what that dump throws.
void append_redacted_json(std::string& out, Json const& value);

} // namespace logging
