// What must hold of the program's own data, cache and log folders whatever the umask: the folder and every folder
// below it are 0700 and every other entry is 0600. The walk names each path that is not, with its mode in octal,
// and never follows a link. The umask a test sets for the programs it starts, restored when the test ends.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace test_support {

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : m_old(::umask(mask)) {}
    ~UmaskScope() { ::umask(m_old); }
    UmaskScope(UmaskScope const&) = delete;
    UmaskScope& operator=(UmaskScope const&) = delete;

private:
    mode_t m_old;
};

inline std::vector<std::string> paths_not_private(std::filesystem::path const& folder)
{
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    auto const check = [&](fs::path const& path, fs::file_status const& status) {
        auto const mode = status.permissions() & fs::perms::all;
        auto const wanted = fs::is_directory(status) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
        if (mode == wanted)
            return;
        std::ostringstream line;
        line << path.string() << ' ' << std::oct << static_cast<unsigned>(mode);
        found.push_back(line.str());
    };
    std::error_code error;
    auto const top = fs::symlink_status(folder, error);
    if (!fs::exists(top))
        return found;
    check(folder, top);
    for (auto const& entry : fs::recursive_directory_iterator(folder, error))
        check(entry.path(), entry.symlink_status());
    if (error)
        found.push_back(folder.string() + ": " + error.message());
    return found;
}

} // namespace test_support
