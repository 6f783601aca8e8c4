#include "gateway/runtime/discovery.h"

#include "logging/truncate.h"
#include "platform/spawn.h"
#include "support/ascii.h"
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

namespace gateway_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_SEARCHED_FOLDERS = 8;
constexpr std::string_view BARE_NODE = "node";

bool path_exists(fs::path const& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

bool is_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool is_folder(fs::path const& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

std::optional<fs::path> parent_of(fs::path const& path)
{
    if (!path.has_parent_path())
        return std::nullopt;
    auto parent = path.parent_path();
    if (parent == path)
        return std::nullopt;
    return parent;
}

// The folder and its ancestors, at most MAX_SEARCHED_FOLDERS in all, ending at the root.
std::vector<fs::path> folder_and_ancestors(fs::path folder)
{
    std::vector<fs::path> folders;
    while (folders.size() < MAX_SEARCHED_FOLDERS) {
        folders.push_back(folder);
        auto parent = parent_of(folder);
        if (!parent)
            break;
        folder = std::move(*parent);
    }
    return folders;
}

std::optional<std::string> trimmed_env(DiscoverySources const& sources, std::string_view name)
{
    auto value = sources.env(name);
    if (!value)
        return std::nullopt;
    return string_utils::non_empty_string(*value);
}

bool ascii_equals_ignoring_case(std::string_view text, std::string_view lower)
{
    return std::ranges::equal(text, lower, [](char a, char b) { return ascii::to_lower(a) == b; });
}

// The roots below the running executable: E, E/_up_, and when E has a parent G, G/Resources, G/Resources/_up_.
template <class Push>
void push_executable_roots(DiscoverySources const& sources, Push&& push)
{
    if (!sources.executable_path)
        return;
    auto folder = parent_of(*sources.executable_path);
    if (!folder)
        return;
    push(*folder);
    push(*folder / "_up_");
    if (auto grandparent = parent_of(*folder)) {
        push(*grandparent / "Resources");
        push(*grandparent / "Resources" / "_up_");
    }
}

void push_explicit_binaries(DiscoverySources const& sources, std::vector<std::string>& raw)
{
    for (auto name : {"KELVO_NODE_BINARY", "NODE_BINARY"}) {
        if (auto value = trimmed_env(sources, name))
            raw.push_back(std::move(*value));
    }
}

void push_runtime_folders(DiscoverySources const& sources, std::vector<std::string>& raw)
{
    if (auto dir = trimmed_env(sources, "KELVO_RUNTIME_DIR"))
        raw.push_back((fs::path(*dir) / "node" / "bin" / "node").string());
    if (auto dir = trimmed_env(sources, "KELVO_NODE_RUNTIME_DIR"))
        raw.push_back((fs::path(*dir) / "bin" / "node").string());
    push_executable_roots(sources, [&](fs::path const& root) { push_runtime_node_candidate(raw, root); });
    if (!sources.current_dir)
        return;
    for (auto const& folder : folder_and_ancestors(*sources.current_dir)) {
        push_runtime_node_candidate(raw, folder);
        raw.push_back((folder / "desktop" / "runtime" / "node" / "bin" / "node").string());
    }
}

// The usual places of an installed Node.js: the PATH, the system prefixes, and the version managers.
void push_well_known_installs(DiscoverySources const& sources, std::string const& home, std::vector<std::string>& raw)
{
    raw.emplace_back(BARE_NODE);
    raw.emplace_back("/usr/local/bin/node");
    raw.emplace_back("/usr/bin/node");
    if (auto nvm = sources.env("NVM_DIR"))
        raw.push_back(*nvm + "/current/bin/node");
    raw.push_back(home + "/.volta/bin/node");
    if (auto data_home = sources.env("XDG_DATA_HOME"))
        raw.push_back(*data_home + "/fnm/aliases/default/bin/node");
}

std::vector<std::string> without_repetitions(std::vector<std::string> const& texts)
{
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (auto const& text : texts) {
        if (seen.insert(text).second)
            unique.push_back(text);
    }
    return unique;
}

template <class Accept>
std::optional<fs::path> first_matching(std::vector<fs::path> const& candidates, Accept&& accept)
{
    for (auto const& candidate : candidates) {
        if (accept(candidate))
            return candidate;
    }
    return std::nullopt;
}

} // namespace

DiscoverySources process_discovery_sources(std::optional<fs::path> executable_path)
{
    DiscoverySources sources;
    sources.env = [](std::string_view name) -> std::optional<std::string> {
        char const* value = std::getenv(std::string(name).c_str());
        if (!value || !utf8::is_valid(value))
            return std::nullopt;
        return std::string(value);
    };
    sources.executable_path = std::move(executable_path);
    std::error_code error;
    auto cwd = fs::current_path(error);
    if (!error)
        sources.current_dir = std::move(cwd);
    sources.find_program = [](std::string_view name) -> std::optional<std::string> {
        char const* path = std::getenv("PATH");
        if (!path)
            return std::nullopt;
        return platform_process::find_in_path(name, path);
    };
    return sources;
}

std::optional<fs::path> current_executable_path()
{
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return path;
}

bool gateway_runtime_disabled(DiscoverySources const& sources)
{
    auto value = sources.env("KELVO_DISABLE_GATEWAY_RUNTIME");
    if (!value)
        return false;
    return *value == "1" || ascii_equals_ignoring_case(*value, "true");
}

void push_runtime_node_candidate(std::vector<std::string>& candidates, fs::path const& folder)
{
    candidates.push_back((folder / "runtime" / "node" / "bin" / "node").string());
}

bool node_binary_has_npm(fs::path const& node)
{
    auto folder = node.parent_path();
    if (folder.empty())
        return false;
    auto root = folder;
    if (ascii_equals_ignoring_case(folder.filename().string(), "bin")) {
        if (auto above = parent_of(folder))
            root = std::move(*above);
    }
    if (path_exists(root / "node_modules" / "npm" / "bin" / "npm-cli.js"))
        return true;
    if (path_exists(root / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js"))
        return true;
    return path_exists(folder / "npm");
}

std::vector<std::string> node_binary_candidates(DiscoverySources const& sources)
{
    std::string home = sources.env("HOME").value_or(sources.env("USERPROFILE").value_or(""));
    std::vector<std::string> raw;
    push_explicit_binaries(sources, raw);
    push_runtime_folders(sources, raw);
    push_well_known_installs(sources, home, raw);

    std::vector<std::string> preferred;
    std::vector<std::string> fallback;
    for (auto const& candidate : raw) {
        if (candidate == BARE_NODE) {
            std::optional<std::string> found;
            if (sources.find_program) {
                if (auto line = sources.find_program(BARE_NODE))
                    found = string_utils::non_empty_string(*line);
            }
            if (!found) {
                preferred.push_back(candidate);
            } else if (node_binary_has_npm(*found)) {
                preferred.push_back(*found);
                preferred.push_back(candidate);
            } else {
                fallback.push_back(*found);
            }
            continue;
        }
        if (!path_exists(candidate) || node_binary_has_npm(candidate))
            preferred.push_back(candidate);
        else
            fallback.push_back(candidate);
    }

    std::vector<std::string> ordered = std::move(preferred);
    ordered.insert(ordered.end(), fallback.begin(), fallback.end());
    ordered.emplace_back(BARE_NODE);
    return without_repetitions(ordered);
}

void push_gateway_candidates(std::vector<fs::path>& candidates, fs::path const& base)
{
    candidates.push_back(base / "packages" / "gateway" / "src" / "stdio.js");
    candidates.push_back(base / "gateway" / "stdio.js");
}

std::optional<fs::path> find_gateway_stdio_path(DiscoverySources const& sources)
{
    std::vector<fs::path> candidates;
    if (auto configured = trimmed_env(sources, "KELVO_GATEWAY_STDIO_PATH"))
        candidates.emplace_back(*configured);
    if (sources.resource_dir) {
        push_gateway_candidates(candidates, *sources.resource_dir);
        push_gateway_candidates(candidates, *sources.resource_dir / "_up_");
    }
    push_executable_roots(sources, [&](fs::path const& root) { push_gateway_candidates(candidates, root); });
    if (sources.current_dir) {
        for (auto const& folder : folder_and_ancestors(*sources.current_dir))
            push_gateway_candidates(candidates, folder);
    }
    return first_matching(candidates, [](fs::path const& candidate) { return is_file(candidate); });
}

void push_bundled_skills_candidates(std::vector<fs::path>& candidates, fs::path const& base)
{
    candidates.push_back(base / "runtime" / "bundled-skills");
    candidates.push_back(base / "_up_" / "runtime" / "bundled-skills");
}

std::optional<fs::path> find_bundled_skills_root(DiscoverySources const& sources)
{
    std::vector<fs::path> candidates;
    if (sources.resource_dir) {
        push_bundled_skills_candidates(candidates, *sources.resource_dir);
        push_bundled_skills_candidates(candidates, *sources.resource_dir / "_up_");
    }
    push_executable_roots(sources, [&](fs::path const& root) { push_bundled_skills_candidates(candidates, root); });
    if (sources.current_dir) {
        for (auto const& folder : folder_and_ancestors(*sources.current_dir)) {
            push_bundled_skills_candidates(candidates, folder);
            candidates.push_back(folder / "desktop" / "runtime" / "bundled-skills");
        }
    }
    return first_matching(candidates, [](fs::path const& folder) {
        return is_file(folder / "README.md") || is_folder(folder / "document-skills");
    });
}

std::string path_text(fs::path const& path) { return logging::replace_invalid_utf8(path.string()); }

} // namespace gateway_runtime
