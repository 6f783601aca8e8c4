/*
 * Decides whether a path may be used by matching it, component by component, against scope
 * entries. An entry is compiled into a list of literal and glob components, and a recursive
 * matcher walks that list alongside the path. The check gathers the entries of the global scope
 * and of the call's grants first, then tests the denied ones, the allowed ones and finally the
 * run-time scope, an order that lets a denial win over everything else.
 */
#include "core/context/fs_scope_check.h"

#include "core/context/glob_match.h"
#include "core/context/scope_path.h"
#include "support/str_cat.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace app_context {

namespace {

struct PatternComponent {
    std::string text;
    // Components that come from a variable's value are literal, whatever characters the folder name has.
    bool literal;
};

std::optional<std::vector<PatternComponent>> compile_entry(std::string_view entry, PathVariables const& variables)
{
    std::vector<PatternComponent> pattern;
    std::string_view rest = entry;
    if (rest.starts_with('$')) {
        std::size_t const end = rest.find('/');
        // The name lies between "$" and the first slash: in "$HOME/x" the slash is at 5, so four
        // characters are taken from position 1. Without a slash the whole rest is the name.
        auto const value = variables.value_of(rest.substr(1, end == std::string_view::npos ? end : end - 1));
        if (!value)
            return std::nullopt;
        auto components = absolute_path_components(*value);
        if (!components)
            return std::nullopt;
        for (auto& component : *components)
            pattern.push_back({ .text = std::move(component), .literal = true });
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end);
    } else if (!rest.starts_with('/')) {
        return std::nullopt;
    }

    std::size_t at = 0;
    while (at < rest.size()) {
        std::size_t end = rest.find('/', at);
        if (end == std::string_view::npos)
            end = rest.size();
        std::string_view const component = rest.substr(at, end - at);
        at = end + 1;
        // Doubled or trailing slashes and "." add no component, so "/a//b/" compiles to the same
        // pattern as "/a/b".
        if (component.empty() || component == ".")
            continue;
        pattern.push_back({ .text = std::string(component), .literal = false });
    }
    return pattern;
}

bool match_from(std::vector<PatternComponent> const& pattern, std::size_t p, std::vector<std::string> const& path,
    std::size_t at)
{
    // With the pattern used up, the path must be used up too; an entry naming only a folder
    // therefore does not cover its contents.
    if (p == pattern.size())
        return at == path.size();
    PatternComponent const& component = pattern[p];
    if (!component.literal && component.text == "**") {
        // NB: A trailing "**" covers what lies below the folder, never the folder itself.
        if (p + 1 == pattern.size())
            return at < path.size();
        for (std::size_t next = at; next <= path.size(); ++next) {
            if (match_from(pattern, p + 1, path, next))
                return true;
        }
        return false;
    }
    if (at == path.size())
        return false;
    // A folder really named "a*" that came from a variable must match only itself, so literal
    // components bypass the glob matcher.
    bool const same = component.literal ? component.text == path[at] : glob_match(component.text, path[at]);
    return same && match_from(pattern, p + 1, path, at + 1);
}

bool any_entry_matches(std::vector<std::string const*> const& entries, PathVariables const& variables,
    std::vector<std::string> const& path)
{
    return std::any_of(entries.begin(), entries.end(),
        [&](std::string const* entry) { return scope_entry_matches(*entry, variables, path); });
}

} // namespace

bool scope_entry_matches(
    std::string_view entry, PathVariables const& variables, std::vector<std::string> const& path_components)
{
    auto const pattern = compile_entry(entry, variables);
    return pattern && match_from(*pattern, 0, path_components, 0);
}

std::expected<void, std::string> check_fs_path(PermissionSet const& permissions, CallPermit const& permit,
    PathVariables const& variables, FsRuntimeScope const& runtime_scope, std::string_view path)
{
    auto forbidden = [&] { return std::unexpected(str_cat("forbidden path: ", path)); };
    auto const components = absolute_path_components(path);
    if (!components)
        return forbidden();

    // The lists hold pointers into the permission set, not copies, so they are valid only while
    // that set stays unchanged, here for the length of the call.
    std::vector<std::string const*> allowed;
    std::vector<std::string const*> denied;
    auto add = [&](ScopeEntries const& scope) {
        for (auto const& entry : scope.allowed)
            allowed.push_back(&entry);
        for (auto const& entry : scope.denied)
            denied.push_back(&entry);
    };
    if (auto global = permissions.global_scopes.find("fs"); global != permissions.global_scopes.end())
        add(global->second);
    for (Grant const* grant : permit.grants) {
        if (!grant->scope)
            continue;
        if (auto record = permissions.command_scopes.find(*grant->scope); record != permissions.command_scopes.end())
            add(record->second);
    }

    if (any_entry_matches(denied, variables, *components))
        return forbidden();
    if (any_entry_matches(allowed, variables, *components))
        return {};
    // Reached only when no denied entry matched, so a path the user picked is still refused if it
    // is denied. The components are joined again because the run-time scope compares normalised
    // text.
    if (runtime_scope.permits(join_absolute_path(*components)))
        return {};
    return forbidden();
}

} // namespace app_context
