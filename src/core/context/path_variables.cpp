/*
 * Works out the user's home folder and the application's own folders from the environment, the
 * user database and fixed defaults, and looks them up by variable name. The home folder is found
 * first because the defaults of the base folders are built on it. A folder that can't be
 * determined stays empty, and so do the folders derived from it.
 */
#include "core/context/path_variables.h"

#include "core/context/app_identity.h"
#include "support/str_cat.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace app_context {

namespace {

// HOME when it is absolute, as the session or the user set it; the account's entry only when HOME is unset or
// relative, which names no folder.
std::optional<std::string> profile_folder()
{
    if (char const* home = std::getenv("HOME"); home && home[0] == '/')
        return std::string(home);
    long const suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system sets no limit, hence the fixed size.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the account has no entry, so both are checked.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    // Copied because the entry's strings lie in the local buffer.
    std::string folder = found->pw_dir;
    if (folder.empty() || folder.front() != '/')
        return std::nullopt;
    return folder;
}

// An XDG base folder: the variable when it holds an absolute path, else the default below the profile folder.
std::optional<std::string> base_folder(
    char const* variable, std::optional<std::string> const& home, std::string_view fallback)
{
    // An absolute variable is enough by itself, even when no home folder is known.
    if (char const* value = std::getenv(variable); value && value[0] == '/')
        return std::string(value);
    if (!home)
        return std::nullopt;
    return str_cat(*home, "/", fallback);
}

std::optional<std::string> app_folder(std::optional<std::string> const& base)
{
    if (!base)
        return std::nullopt;
    return str_cat(*base, "/", IDENTIFIER);
}

} // namespace

std::optional<std::string_view> PathVariables::value_of(std::string_view name) const
{
    std::optional<std::string> const* slot = nullptr;
    if (name == "HOME")
        slot = &home;
    else if (name == "APPCONFIG")
        slot = &app_config;
    else if (name == "APPDATA")
        slot = &app_data;
    else if (name == "APPLOCALDATA")
        slot = &app_local_data;
    else if (name == "APPCACHE")
        slot = &app_cache;
    else if (name == "APPLOG")
        slot = &app_log;
    // A null slot means an unknown name, an empty one a folder that could not be determined.
    if (!slot || !*slot)
        return std::nullopt;
    // The view points into this object and is valid only while that member lives unchanged.
    return std::string_view(**slot);
}

PathVariables system_path_variables()
{
    PathVariables variables;
    variables.home = profile_folder();
    variables.app_config = app_folder(base_folder("XDG_CONFIG_HOME", variables.home, ".config"));
    variables.app_data = app_folder(base_folder("XDG_DATA_HOME", variables.home, ".local/share"));
    variables.app_local_data = variables.app_data;
    variables.app_cache = app_folder(base_folder("XDG_CACHE_HOME", variables.home, ".cache"));
    if (variables.app_data)
        variables.app_log = str_cat(*variables.app_data, "/logs");
    return variables;
}

} // namespace app_context
