#include "platform/private_temp.h"
#include "support/system_error.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace private_temp {

namespace fs = std::filesystem;

fs::path system_temp_folder()
{
    char const* value = std::getenv("TMPDIR");
    if (value != nullptr && value[0] == '/')
        return fs::path(value);
    return fs::path("/tmp");
}

std::expected<fs::path, std::string> private_subfolder(fs::path const& parent, std::string const& name)
{
    auto const folder = parent / name;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(system_error_text(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(system_error_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return std::unexpected(std::string("private temporary folder is not a directory of this user: ") +
                               folder.string());
    // Someone else's looser mode (or a folder from an older run) is tightened; we own it.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(system_error_text(errno));
    return folder;
}

std::expected<fs::path, std::string> private_temp_folder()
{
    return private_subfolder(system_temp_folder(), "kelvo-" + std::to_string(::getuid()));
}

} // namespace private_temp
