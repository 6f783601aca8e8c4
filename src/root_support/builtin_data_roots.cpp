/*
 * Decides whether a path belongs to the application's own folders. Candidate paths are put
 * together from the application home and the user's home, then resolved on disk, and those that
 * fail to resolve drop out. The check tests the given path against what is left and stops at the
 * first match.
 */
#include "root_support/builtin_data_roots.h"

#include "root_support/renderer_paths.h"
#include "logging/app_home.h"

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace renderer_fs {

static constexpr std::string_view PROFILE_DATA_FOLDERS[] = {
    ".kelvo-test",
    ".kelvo-enterprise",
    ".kelvo-enterprise-test",
    ".kelvo-templates",
};

// A variable set to an empty string counts as unset, which also lets the caller look at the first
// character without a length check.
static std::optional<std::string> non_empty_env(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

// The user's home folder: HOME when it is absolute (the login session sets it and the user may point it
// elsewhere), or the account's entry in the user database when HOME is unset or relative.
static std::optional<std::string> user_profile_dir()
{
    if (auto home = non_empty_env("HOME"); home && home->front() == '/')
        return home;
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system names no limit, and 16384 bytes are used then.
    std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    // The call returns 0 also when the user has no entry, so `found` must be tested as well.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    // pw_dir points into the local buffer, so the text is copied out before the function ends.
    return std::string(found->pw_dir);
}

static std::vector<std::string> builtin_root_candidates()
{
    std::vector<std::string> candidates;
    auto profile = user_profile_dir();
    if (auto app_home = logging::app_home_dir())
        candidates.push_back(app_home->string());
    else if (profile)
        candidates.push_back(join_path(*profile, ".kelvo"));
    // Without a home folder, the list holds the application home at most.
    if (!profile)
        return candidates;
    for (auto folder : PROFILE_DATA_FOLDERS)
        candidates.push_back(join_path(*profile, folder));
    return candidates;
}

std::vector<std::string> builtin_data_roots()
{
    std::vector<std::string> roots;
    for (auto const& candidate : builtin_root_candidates()) {
        auto canonical = canonicalize(candidate);
        if (canonical)
            roots.push_back(std::move(*canonical));
    }
    return roots;
}

bool builtin_renderer_read_allowed(std::string_view normalised_path)
{
    for (auto const& root : builtin_data_roots()) {
        if (path_within(root, normalised_path))
            return true;
    }
    return false;
}

} // namespace renderer_fs
