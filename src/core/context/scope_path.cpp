/*
 * Splits an absolute path into normalized components and joins them again, working on the text
 * alone: the file system is not consulted, so symbolic links are not followed.
 */
#include "core/context/scope_path.h"

namespace app_context {

std::optional<std::vector<std::string>> absolute_path_components(std::string_view path)
{
    if (!path.starts_with('/'))
        return std::nullopt;
    std::vector<std::string> components;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view const component = path.substr(at, end - at);
        // Steps over the separator; after the last component this passes the end and stops the
        // loop.
        at = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            // At the root ".." has nothing to remove and is dropped: "/../a" gives {"a"}.
            if (!components.empty())
                components.pop_back();
            continue;
        }
        components.emplace_back(component);
    }
    return components;
}

std::string join_absolute_path(std::vector<std::string> const& components)
{
    if (components.empty())
        return "/";
    std::string path;
    for (auto const& component : components) {
        path.push_back('/');
        path.append(component);
    }
    return path;
}

} // namespace app_context
