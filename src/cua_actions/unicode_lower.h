// Lower case of UTF-8 text by the root locale's full case mapping. ASCII text (nearly every key name and script)
// is lowered here; any other text goes through ICU, which is loaded the first time such a text comes, so a
// desktop action starts without loading the library. Bytes that are not UTF-8 come out as U+FFFD. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace cua_actions {

[[nodiscard]] std::string unicode_lowered(std::string_view text);

} // namespace cua_actions
