#include "platform/known_folders.h"

#include "file_system/file_system_read.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace known_folders {

namespace fs = std::filesystem;

static std::optional<fs::path> env_path(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> profile_folder()
{
    auto home = env_path("HOME");
    if (!home || !home->is_absolute())
        return std::nullopt;
    return home;
}

std::optional<fs::path> user_dir_from_text(std::string_view text, std::string_view key, fs::path const& home)
{
    std::optional<fs::path> found;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view rest = line;
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (!rest.starts_with(key) || rest.substr(key.size()).substr(0, 2) != "=\"")
            continue;
        rest.remove_prefix(key.size() + 2);
        auto const close = rest.find('"');
        if (close == std::string_view::npos)
            continue;
        std::string_view value = rest.substr(0, close);
        // The file's own rule: a value is "$HOME/..." or an absolute path; anything else is ignored.
        if (value == "$HOME")
            found = home;
        else if (value.starts_with("$HOME/"))
            found = home / std::string(value.substr(6));
        else if (value.starts_with("/"))
            found = fs::path(std::string(value));
        // A later line wins, as in the shell that the file is written for.
    }
    return found;
}

static char const* xdg_key(Folder folder)
{
    switch (folder) {
    case Folder::Desktop:
        return "XDG_DESKTOP_DIR";
    case Folder::Documents:
        return "XDG_DOCUMENTS_DIR";
    case Folder::Downloads:
        return "XDG_DOWNLOAD_DIR";
    }
    return "";
}

static char const* default_name(Folder folder)
{
    switch (folder) {
    case Folder::Desktop:
        return "Desktop";
    case Folder::Documents:
        return "Documents";
    case Folder::Downloads:
        return "Downloads";
    }
    return "";
}

std::optional<fs::path> known_folder(Folder folder)
{
    auto home = profile_folder();
    if (!home)
        return std::nullopt;
    auto config = env_path("XDG_CONFIG_HOME");
    if (!config || !config->is_absolute())
        config = *home / ".config";
    std::optional<fs::path> found;
    // The user's own settings, often a link into a folder of kept settings; far smaller than the bound.
    if (auto text = file_system::read_regular_file_through_links(*config / "user-dirs.dirs", 1024 * 1024))
        found = user_dir_from_text(*text, xdg_key(folder), *home);
    if (!found)
        found = *home / default_name(folder);
    std::error_code error;
    if (!fs::is_directory(*found, error))
        return std::nullopt;
    return found;
}

} // namespace known_folders
