// One line of standard error, bounded: a record, a model name or an address taken from outside can be megabytes
// long, and a terminal or a supervisor that keeps standard error should not have to hold it. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

inline constexpr std::size_t MAX_STDERR_LINE_BYTES = 4096;

// The text with each control byte but the tab written as \xNN, cut to at most 4096 bytes, never inside a
// UTF-8 sequence or an escape, with TRUNCATION_MARK after a cut, and a line feed. The caller redacts first: the cut must not leave half a secret that redaction no longer recognises.
[[nodiscard]] std::string bounded_stderr_line(std::string_view text);

// Writes bounded_stderr_line(text) with one write, so lines of parallel threads do not interleave.
void write_stderr_line(std::string_view text);

} // namespace logging
