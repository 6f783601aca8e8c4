// Writing a file under the write rule. The content reaches the target through a temporary sibling
// that is renamed over it, so a failure leaves the target as it was; the sibling is journaled, so one a kill
// leaves goes at the next start.
#include "root_support/renderer_fs_command_bodies.h"

#include "root_support/renderer_fs_guards.h"
#include "root_support/user_temporaries.h"
#include "file_system/atomic_file.h"
#include "support/str_cat.h"
#include "support/system_error.h"
#include "support/unicode_trim.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace renderer_fs {

static bool exists_following_links(std::string const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The target in canonical form: the path itself when it exists, else its first existing ancestor in
// canonical form with the missing names appended again. Unlike the requested form, several folders
// above the target may be missing; they are created later.
static PathResult normalize_write_target(std::string const& path)
{
    if (exists_following_links(path))
        return normalize_existing_path(path);
    std::vector<std::string> missing_names;
    std::string current = path;
    do {
        auto split = split_final_name(current);
        if (!split)
            return std::unexpected(std::string("path parent is required"));
        missing_names.push_back(std::move(split->name));
        current = std::move(split->parent);
    } while (!exists_following_links(current));

    auto ancestor = canonicalize(current);
    if (!ancestor)
        return std::unexpected(str_cat("resolve path parent failed: ", os_error_text(ancestor.error())));
    std::string target = std::move(*ancestor);
    for (auto name = missing_names.rbegin(); name != missing_names.rend(); ++name)
        target = join_path(target, *name);
    return target;
}

// An existing target keeps its permission bits; a new file gets the user's usual mode (their umask).
static mode_t mode_for(file_system::FileHandle const& folder, std::string const& name)
{
    struct stat info {};
    if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
        return info.st_mode & 07777;
    return atomic_file::user_file_mode();
}

CommandResult renderer_fs_write_file(CommandContext& context)
{
    auto path = std::string(string_utils::trim_white_space(context.get<std::string>("path")));
    if (path.empty())
        return command_failure("path is required");
    auto target = normalize_write_target(path);
    if (!target)
        return command_failure(std::move(target.error()));
    auto allowed = check_renderer_write_rule(context.state<RendererFsAccess>(), *target);
    if (!allowed)
        return command_failure(std::move(allowed.error()));

    auto split = split_final_name(*target);
    if (!split)
        return command_failure("target path parent is required");
    auto folder = open_checked_write_folder(split->parent, file_system::MissingFolders::Create, "create target dir failed: ");
    if (!folder)
        return command_failure(std::move(folder.error()));

    auto bytes = context.take("bytes").get<std::vector<std::uint8_t>>();
    auto written = user_temporaries::write_file_atomically_in(
        *folder, *target, std::span<std::uint8_t const>(bytes), mode_for(*folder, split->name));
    if (!written) {
        auto const& failure = written.error();
        auto what = failure.call == "rename" ? "rename file failed: " : "write file failed: ";
        return command_failure(str_cat(what, os_error_text(failure.error_number)));
    }
    return Json();
}

} // namespace renderer_fs
