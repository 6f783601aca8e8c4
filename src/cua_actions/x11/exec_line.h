// The program and arguments of a desktop entry's Exec line, split by the entry format's own quoting (double
// quotes with backslash escapes) and without field codes; nothing is ever given to a shell. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cua_actions::x11 {

// Nothing for an empty line or an open quote.
[[nodiscard]] std::optional<std::vector<std::string>> split_exec_line(std::string_view exec);

// Far above any desktop entry; a larger file is no entry.
inline constexpr std::uint64_t MAX_DESKTOP_ENTRY_BYTES = 1024 * 1024;

// The Exec value of a desktop entry file's main group; nothing when it has none (or is no readable regular file).
[[nodiscard]] std::optional<std::string> desktop_entry_exec(std::string const& path);

// Starts the program from PATH in a session of its own, with standard streams on /dev/null, not waited for.
// The process id, or nothing when it cannot be started.
[[nodiscard]] std::optional<int> spawn_detached(std::vector<std::string> const& argv);

} // namespace cua_actions::x11
