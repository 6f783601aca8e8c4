// The canonical byte form of the records the import writes and hashes: every object's keys in ascending order of
// their UTF-8 bytes at any depth, array order kept, compact JSON (no white space outside strings, no line end),
// strings with only the escapes JSON requires ("/" and non-ASCII written as they are, other control characters as
// \u00xx in lower case), integers in plain decimal. The same value always gives the same bytes. Pure; any thread.
#pragma once

#include "support/json.h"

#include <expected>
#include <string>

namespace template_package_broker::import_baseline {

// The key-sorting step of canonical_bytes: the same value with every object's keys in ascending byte order.
[[nodiscard]] Json sorted(OrderedJson const& value);

// The canonical bytes of a record's JSON value; "template.package.import_baseline_invalid" when it cannot be
// written (a string that is not UTF-8).
[[nodiscard]] std::expected<std::string, std::string> canonical_bytes(Json const& value);
[[nodiscard]] std::expected<std::string, std::string> canonical_bytes(OrderedJson const& value);

} // namespace template_package_broker::import_baseline
