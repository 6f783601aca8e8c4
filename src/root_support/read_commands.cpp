// The commands that examine, list and read files under the read rule.
#include "root_support/renderer_fs_command_bodies.h"

#include "root_support/file_reading.h"
#include "root_support/renderer_fs_guards.h"
#include "root_support/renderer_fs_records.h"
#include "support/str_cat.h"
#include "support/system_error.h"
#include "support/utf8.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>

namespace renderer_fs {

namespace {

// Lets a unique_ptr close the listing on every way out of the read loop; closedir closes the
// underlying descriptor too.
struct CloseListing {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

} // namespace

static std::unexpected<CommandError> os_failure(std::string_view what, int error_number)
{
    return command_failure(str_cat(what, os_error_text(error_number)));
}

// Callers must go on with the path answered here, not with the one the page sent, since the rule
// was applied to the answered one.
static PathResult readable_path(CommandContext& context, AllowMissing allow_missing)
{
    return ensure_renderer_read_access(context.state<RendererFsAccess>(), context.get<std::string>("path"),
                                       allow_missing);
}

CommandResult renderer_fs_stat(CommandContext& context)
{
    auto path = readable_path(context, AllowMissing::No);
    if (!path)
        return command_failure(std::move(path.error()));
    // The path is canonical, so following links here examines the file it names.
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0)
        return os_failure("stat failed: ", errno);
    // Whatever is not a folder counts as a file, so a FIFO or device reports is_file although the
    // read commands refuse it.
    RendererFsStat stat{
        .is_file = !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode),
        .is_directory = S_ISDIR(info.st_mode),
        .size = static_cast<std::uint64_t>(info.st_size),
    };
    return to_ordered_json(stat);
}

CommandResult renderer_fs_exists(CommandContext& context)
{
    // Missing paths are let through so that the answer can be false; a path the rule refuses is
    // still an error.
    auto path = readable_path(context, AllowMissing::Yes);
    if (!path)
        return command_failure(std::move(path.error()));
    struct stat info {};
    // Any failure of stat gives false, a folder that may not be searched as much as a missing
    // file.
    return Json(::stat(path->c_str(), &info) == 0);
}

// Whether an entry is a folder, judged without following a link in its place.
static std::expected<bool, int> entry_is_directory(DIR* listing, dirent const& entry)
{
    // The listing usually carries the type, which saves a call per entry; some file systems answer
    // DT_UNKNOWN and need the lookup below. A link to a folder is DT_LNK and so counts as no
    // folder.
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat info {};
    if (::fstatat(::dirfd(listing), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno);
    return S_ISDIR(info.st_mode);
}

CommandResult renderer_fs_read_dir(CommandContext& context)
{
    auto folder = readable_path(context, AllowMissing::No);
    if (!folder)
        return command_failure(std::move(folder.error()));
    // The path is canonical; anything but a folder (a FIFO included, opened without waiting) fails fdopendir.
    auto fd = file_system::open_no_follow(*folder, file_system::Access::Read);
    if (!fd)
        return os_failure("read dir failed: ", fd.error().error_number);
    // fdopendir takes over the descriptor only when it succeeds. Until then `fd` still owns it and
    // closes it on failure; without the release afterwards it would be closed twice.
    std::unique_ptr<DIR, CloseListing> listing(::fdopendir(fd->fd()));
    if (!listing)
        return os_failure("read dir failed: ", errno);
    (void)fd->release(); // now owned by the listing

    OrderedJson entries = OrderedJson::array();
    while (true) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is reset in each round because calls made for the previous entry may have changed it.
        errno = 0;
        dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0)
                return os_failure("read dir entry failed: ", errno);
            return entries;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // One entry that cannot be examined, for instance because it vanished meanwhile, fails the
        // whole listing; no partial list is answered.
        auto is_directory = entry_is_directory(listing.get(), *entry);
        if (!is_directory)
            return os_failure("read dir entry failed: ", is_directory.error());
        // Names on disk are arbitrary bytes while JSON text is UTF-8, so a name that is not valid
        // UTF-8 comes out altered and its `path` no longer leads back to the entry.
        RendererFsDirEntry record{
            .name = utf8::lossy(name),
            .path = utf8::lossy(join_path(*folder, name)),
            .is_directory = *is_directory,
        };
        entries.push_back(to_ordered_json(record));
    }
}

CommandResult renderer_fs_read_file(CommandContext& context)
{
    auto path = readable_path(context, AllowMissing::No);
    if (!path)
        return command_failure(std::move(path.error()));
    auto content = read_whole_file(*path);
    if (!content)
        return command_failure(str_cat("read file failed: ", describe_read_error(content.error())));
    return Json(std::move(*content));
}

CommandResult renderer_fs_read_text_file(CommandContext& context)
{
    auto path = readable_path(context, AllowMissing::No);
    if (!path)
        return command_failure(std::move(path.error()));
    auto content = read_whole_file(*path);
    if (!content)
        return command_failure(str_cat("read text file failed: ", describe_read_error(content.error())));
    std::string text(content->begin(), content->end());
    // Invalid text is refused, not repaired, so the page never receives content that differs from
    // the file.
    if (!utf8::is_valid(text))
        return command_failure("read text file failed: stream did not contain valid UTF-8");
    return Json(std::move(text));
}

CommandResult renderer_fs_read_file_range(CommandContext& context)
{
    auto offset = context.get<std::uint64_t>("offset");
    auto length = context.get<std::uint64_t>("length");
    // This limit also bounds the buffer allocated below, which is sized by the request and not by
    // the file.
    if (length < 1 || length > MAX_RANGE_LENGTH)
        return command_failure(str_cat("range length must be between 1 and ", MAX_RANGE_LENGTH, " bytes"));

    auto path = readable_path(context, AllowMissing::No);
    if (!path)
        return command_failure(std::move(path.error()));
    auto fd = open_for_reading(*path);
    if (!fd)
        return command_failure(str_cat("open file failed: ", describe_read_error(fd.error())));
    // A larger offset would not fit off_t and could turn negative in the cast, so it gets the
    // error text of an invalid seek.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return os_failure("seek file failed: ", EINVAL);
    // Seeking beyond the end succeeds, and the read then finds nothing, so such a range answers an
    // empty array and no error.
    if (::lseek(fd->fd(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return os_failure("seek file failed: ", errno);

    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length), 0);
    auto got = read_fully(fd->fd(), buffer);
    if (!got)
        return os_failure("read file range failed: ", got.error());
    // Cuts off the unused tail when the file ends inside the range: offset 90 and length 20 in a
    // file of 100 bytes answer 10 bytes.
    buffer.resize(*got);
    return Json(std::move(buffer));
}

} // namespace renderer_fs
