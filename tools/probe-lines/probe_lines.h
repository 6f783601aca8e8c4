// The line protocol of the probe tools, which drive one library's calls in one real process for tests: each line
// {"op": NAME, "args": OBJECT} in is answered, in order, by one line {"ok": VALUE} or {"error": TEXT} out. Bytes
// that are not UTF-8 travel as lower-case or upper-case hexadecimal text in an argument of their own.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace probe_lines {

using OpResult = std::expected<OrderedJson, std::string>;
// Runs one named op with its arguments; an unknown op is an error text.
using RunOp = std::function<OpResult(std::string_view op, Json const& args)>;

using Op = OpResult (*)(Json const& args);
using OpTable = std::map<std::string_view, Op>;

// The table's op of that name, or null.
[[nodiscard]] Op const* find_op(OpTable const& table, std::string_view op);
// The op of the table by name, or "unknown op NAME".
[[nodiscard]] OpResult run_table_op(OpTable const& table, std::string_view op, Json const& args);

// Answers every line of `in` on `out` until the input ends; returns the exit code (0).
int serve(std::istream& in, std::ostream& out, RunOp const& run_op);

// Thrown by the argument readers; serve answers it as the op's error, so each op reads as a straight line.
struct BadArgument {
    std::string text;
};

// "args.KEY is missing" when absent.
[[nodiscard]] Json const& arg(Json const& args, std::string_view key);
// "args.KEY must be a string" / "... an unsigned integer" / "... a boolean" for other values.
[[nodiscard]] std::string text_arg(Json const& args, std::string_view key);
[[nodiscard]] std::uint64_t u64_arg(Json const& args, std::string_view key);
// Nothing when absent or null.
[[nodiscard]] std::optional<std::uint64_t> optional_u64_arg(Json const& args, std::string_view key);
[[nodiscard]] std::optional<std::string> optional_text_arg(Json const& args, std::string_view key);
// The bytes of `text_key` as text, or else of `hex_key` decoded from hexadecimal; one of the two must be given.
[[nodiscard]] std::string bytes_arg(Json const& args, std::string_view text_key, std::string_view hex_key);

} // namespace probe_lines
