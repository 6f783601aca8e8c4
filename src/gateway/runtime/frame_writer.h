// Writing a command frame as compact JSON text, fast: frames can carry megabytes of text, which the general
// serialiser escapes a byte at a time. The output is byte for byte what Json::dump() writes. A value is checked
// whole before its first byte is written, so its text can go out while the rest is still being written; a value
// the writer does not take (text that is not UTF-8, nesting past its limit) is left to Json::dump(), so an error
// keeps its text. Pure; any thread.
#pragma once

#include "support/json.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace gateway_runtime {

// How much more text write_gateway_frame writes between two calls of its `on_piece`: a pipe's worth.
inline constexpr std::size_t FRAME_PIECE_BYTES = 64 * 1024;

// Whether write_gateway_frame takes the value: every text in it well-formed UTF-8, its nesting within the
// writer's limit, and nothing in it that JSON has no text for.
[[nodiscard]] bool frame_writer_takes(Json const& frame);

// The text of a value frame_writer_takes. `on_piece`, when set, is handed all the text written so far whenever at
// least FRAME_PIECE_BYTES more of it have been written since the last time, so it can be sent on meanwhile.
[[nodiscard]] std::string write_gateway_frame(Json const& frame,
                                              std::function<void(std::string_view)> const& on_piece = {});

// Json::dump() of the value, or its exception.
[[nodiscard]] std::string dump_gateway_frame(Json const& frame);

} // namespace gateway_runtime
