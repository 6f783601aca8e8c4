// Portable template content and the fixed files of a template folder.
#include "template_package_broker/package/package_path.h"

#include "support/utf8.h"
#include "template_package_broker/installed/install_journal.h"
#include "template_package_broker/foundation/package_errors.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace template_package_broker::package::package_path {

namespace {

constexpr std::array<std::string_view, 4> PORTABLE_FILES = { "TEMPLATE.md", "WORKFLOW.md", "manifest.json",
    "template-dependencies.json" };
constexpr std::array<std::string_view, 2> PORTABLE_FOLDERS = { "attachments", "dependencies" };

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The path's names with "/" and "\" both taken as separators (a path handed over from the interface may use
// either), repeated separators read as one. A leading separator stays as an empty first name, so absolute and
// relative differ, and a trailing one as an empty last name, as the platform's paths compare.
std::vector<std::string_view> separated_names(std::string_view path)
{
    std::vector<std::string_view> names;
    if (!path.empty() && is_separator(path.front()))
        names.emplace_back();
    bool const trailing = path.size() > 1 && is_separator(path.back());
    while (!path.empty()) {
        auto const end = path.find_first_of("/\\");
        auto const name = path.substr(0, end);
        if (!name.empty())
            names.push_back(name);
        if (end == std::string_view::npos)
            break;
        path.remove_prefix(end + 1);
    }
    if (trailing)
        names.emplace_back();
    return names;
}

} // namespace

bool is_portable_template_entry(std::filesystem::path const& relative)
{
    std::vector<std::string> names;
    for (auto const& step : relative) {
        if (!step.empty())
            names.push_back(step.native());
    }
    if (names.empty())
        return false;
    std::string const& first = names.front();
    if (first == "/" || first == "." || first == ".." || !utf8::is_valid(first))
        return false;
    if (std::find(PORTABLE_FOLDERS.begin(), PORTABLE_FOLDERS.end(), first) != PORTABLE_FOLDERS.end())
        return true;
    return names.size() == 1 && std::find(PORTABLE_FILES.begin(), PORTABLE_FILES.end(), first) != PORTABLE_FILES.end();
}

std::expected<void, std::string> validate_fixed_template_path(std::filesystem::path const& template_dir,
    std::filesystem::path const& candidate, std::span<std::string_view const> allowed_names)
{
    auto const wanted = separated_names(candidate.native());
    auto const matched = std::find_if(allowed_names.begin(), allowed_names.end(), [&](std::string_view name) {
        auto const joined = template_dir / name;
        return separated_names(joined.native()) == wanted;
    });
    if (matched == allowed_names.end())
        return std::unexpected(std::string(PATH_INVALID));
    // NB: The file the system sees is the joined one, whichever separators the candidate used.
    auto const file = template_dir / *matched;
    if (auto exists = install_directory_exists(template_dir); !exists)
        return std::unexpected(std::move(exists.error()));
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0 && (S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)))
        return std::unexpected(std::string(PATH_INVALID));
    return {};
}

} // namespace template_package_broker::package::package_path
