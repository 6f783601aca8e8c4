/*
 * Turns a requested destination into the path the writer may use, or refuses it.
 * guard_download_target checks the file name, resolves the folder, puts the resolved folder to the
 * write rule, and only then looks at the target itself for a link. The rule sees the resolved path
 * rather than the text given, so a link inside an allowed folder is judged by where it leads.
 */
#include "knowledge/object_storage/download_target_guard.h"

#include "root_support/renderer_fs_guards.h"
#include "root_support/renderer_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace knowledge_object_storage {

namespace {

constexpr std::string_view DOWNLOAD_WRITE_DENIED = "renderer fs write access denied";

enum class DownloadEntryPresence { Present, Missing, Unknown };

// Uses lstat, so a dangling link is Present and not taken for a folder still to be made. Errors
// other than ENOENT are Unknown, which also ends the climb and leaves the decision to
// canonicalize.
DownloadEntryPresence download_entry_presence(std::filesystem::path const& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0)
        return DownloadEntryPresence::Present;
    return errno == ENOENT ? DownloadEntryPresence::Missing : DownloadEntryPresence::Unknown;
}

bool is_dot_component(std::string const& name) { return name == "." || name == ".."; }

bool is_download_link(std::filesystem::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The destination's folder with every existing part resolved: the nearest existing ancestor in canonical form,
// then the missing names in order.
std::expected<std::filesystem::path, std::string> resolved_download_folder(std::filesystem::path const& folder)
{
    std::vector<std::string> missing;
    auto existing = folder;
    // Climbs to the nearest existing ancestor: for /data/a/b with only /data there, `missing`
    // becomes b, a, and the reversed loop below appends a, then b.
    while (download_entry_presence(existing) == DownloadEntryPresence::Missing) {
        auto const parent = existing.parent_path();
        // The root and the empty path are their own parents, so the climb ends here instead of
        // looping forever.
        if (parent == existing)
            return std::unexpected(std::string(DOWNLOAD_WRITE_DENIED));
        // Empty names come from doubled or trailing separators and name nothing.
        if (auto name = existing.filename().string(); !name.empty())
            missing.push_back(std::move(name));
        existing = parent;
    }
    auto canonical = renderer_fs::canonicalize(existing.string());
    if (!canonical)
        return std::unexpected(std::string(DOWNLOAD_WRITE_DENIED));
    std::filesystem::path resolved(*canonical);
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        // NB: A missing ".." would climb out of the folder the check below passed, once the writer creates it.
        if (is_dot_component(*name))
            return std::unexpected(std::string(DOWNLOAD_WRITE_DENIED));
        resolved /= *name;
    }
    return resolved;
}

} // namespace

std::expected<std::filesystem::path, std::string> guard_download_target(
    RendererFsAccess& access, std::filesystem::path const& destination)
{
    auto const name = destination.filename().string();
    // A trailing separator gives an empty file name, so /data/docs/ is refused.
    if (name.empty() || is_dot_component(name))
        return std::unexpected(std::string("download target path must include a file name"));
    auto folder = resolved_download_folder(destination.parent_path());
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    if (auto allowed = renderer_fs::check_renderer_write_rule(access, folder->string()); !allowed)
        return std::unexpected(std::move(allowed.error()));
    auto target = *folder / name;
    // A name that does not exist yet is no link, so a new file passes.
    if (is_download_link(target))
        return std::unexpected(std::string("download target is a symbolic link"));
    return target;
}

} // namespace knowledge_object_storage
