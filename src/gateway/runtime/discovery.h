// Where the Gateway runtime finds Node.js, the Gateway script and the bundled skills, and whether it is switched
// off. Every call searches afresh; nothing fails: what cannot be read only removes the candidates that depend on
// it. Blocking (file system, the PATH search); any thread.
//
// Search roots, in order: an environment override where there is one, the shell's resource folder, the folder of
// the running executable and its parent (with "Resources" and "_up_" beneath them), and the working folder with up
// to seven of its ancestors. A bundled Node.js runtime lives at <root>/runtime/node/bin/node.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway_runtime {

// What discovery reads. process_discovery_sources() reads the live process; tests build their own.
struct DiscoverySources {
    // A variable's value when it is set and valid UTF-8.
    std::function<std::optional<std::string>(std::string_view)> env = {};
    std::optional<std::filesystem::path> executable_path = std::nullopt;
    std::optional<std::filesystem::path> current_dir = std::nullopt;
    // The application's resource folder as the shell reports it; the shells of this program report none yet.
    std::optional<std::filesystem::path> resource_dir = std::nullopt;
    // The first match of a bare program name in PATH (what the system's program lookup finds).
    std::function<std::optional<std::string>(std::string_view)> find_program = {};
};

// The process environment, the working folder and PATH; the executable as given (none: unknown).
[[nodiscard]] DiscoverySources process_discovery_sources(std::optional<std::filesystem::path> executable_path);
// The running executable, from the system; none when it cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> current_executable_path();

// KELVO_DISABLE_GATEWAY_RUNTIME is exactly "1", or "true" in any ASCII letter case (not trimmed).
[[nodiscard]] bool gateway_runtime_disabled(DiscoverySources const& sources);

// The Node.js binaries to try, in order, without repetitions: paths and the bare name "node". Binaries with npm
// beside them come before those without; a configured path that does not exist keeps its place.
[[nodiscard]] std::vector<std::string> node_binary_candidates(DiscoverySources const& sources);
// Whether npm sits beside the Node.js binary (its folder, or the folder above a "bin").
[[nodiscard]] bool node_binary_has_npm(std::filesystem::path const& node);
// Appends F/runtime/node/bin/node.
void push_runtime_node_candidate(std::vector<std::string>& candidates, std::filesystem::path const& folder);

// The first existing regular file among the Gateway script candidates; KELVO_GATEWAY_STDIO_PATH comes first.
[[nodiscard]] std::optional<std::filesystem::path> find_gateway_stdio_path(DiscoverySources const& sources);
// Appends B/packages/gateway/src/stdio.js, then B/gateway/stdio.js.
void push_gateway_candidates(std::vector<std::filesystem::path>& candidates, std::filesystem::path const& base);

// The first candidate folder holding a README.md file or a document-skills folder.
[[nodiscard]] std::optional<std::filesystem::path> find_bundled_skills_root(DiscoverySources const& sources);
// Appends B/runtime/bundled-skills, then B/_up_/runtime/bundled-skills.
void push_bundled_skills_candidates(std::vector<std::filesystem::path>& candidates, std::filesystem::path const& base);

// A path as text, with bytes that are not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(std::filesystem::path const& path);

} // namespace gateway_runtime
