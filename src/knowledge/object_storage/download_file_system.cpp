/*
 * Carries out the download writer's file steps with POSIX calls and the file_system helpers, and
 * turns each reported failure into a FileError holding the errno and its text. Descriptors travel
 * as plain ints: open_folder and create_new_file give up their handles, so from then on the caller
 * owns the number and must pass it to close once. The other operations only borrow a descriptor.
 */
#include "knowledge/object_storage/download_file_system.h"

#include "file_system/file_system.h"
#include "support/system_error.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace knowledge_object_storage {

FileError os_error(int code) { return FileError{code, os_error_text(code)}; }

// Takes the result of a raw call made as its argument, so errno is read before another call can
// change it.
static std::expected<void, FileError> done_or_errno(int result)
{
    if (result != 0)
        return std::unexpected(os_error(errno));
    return {};
}

static std::expected<void, FileError> download_done_or_error(std::expected<void, SystemError> const& result)
{
    if (!result)
        return std::unexpected(os_error(result.error().error_number));
    return {};
}

std::expected<int, FileError> DownloadFileSystem::open_folder(std::filesystem::path const& folder)
{
    auto opened = file_system::open_folder_no_follow(folder, file_system::MissingFolders::Create);
    if (!opened)
        return std::unexpected(os_error(opened.error().error_number));
    return opened->release();
}

std::expected<int, FileError> DownloadFileSystem::create_new_file(int folder, std::string const& name)
{
    auto file = file_system::create_new_at(folder, name, 0666);
    if (!file)
        return std::unexpected(os_error(file.error().error_number));
    return file->release();
}

std::expected<std::size_t, FileError> DownloadFileSystem::write(int file, std::string_view data)
{
    // A signal that interrupts the call before it takes a byte gives EINTR and leads to another
    // try. A short count is returned as it is, and the caller sends the rest.
    while (true) {
        auto const written = ::write(file, data.data(), data.size());
        if (written >= 0)
            return static_cast<std::size_t>(written);
        if (errno != EINTR)
            return std::unexpected(os_error(errno));
    }
}

std::expected<void, FileError> DownloadFileSystem::sync(int file)
{
    // FileHandle closes what it owns, so it must let go before this function returns, after a
    // failed sync too; otherwise the caller's later close would hit a closed or reused number.
    file_system::FileHandle borrowed(file);
    auto synced = file_system::sync_file(borrowed);
    (void)borrowed.release(); // the caller closes its own descriptor
    return download_done_or_error(synced);
}

std::expected<void, FileError> DownloadFileSystem::close(int file) { return done_or_errno(::close(file)); }

std::expected<void, FileError> DownloadFileSystem::rename_replacing(int folder, std::string const& from, std::string const& to)
{
    return download_done_or_error(file_system::rename_replace_at(folder, from, to, to));
}

std::expected<void, FileError> DownloadFileSystem::rename_not_replacing(int folder, std::string const& from,
                                                                        std::string const& to)
{
    return download_done_or_error(file_system::rename_no_replace_at(folder, from, to, to));
}

std::expected<FileKind, FileError> DownloadFileSystem::inspect(int folder, std::string const& name)
{
    struct stat status {};
    // Flag 0 follows links, so a link to a regular file counts as Regular and a dangling one gives
    // ENOENT.
    if (::fstatat(folder, name.c_str(), &status, 0) != 0)
        return std::unexpected(os_error(errno));
    return S_ISREG(status.st_mode) ? FileKind::Regular : FileKind::Other;
}

void DownloadFileSystem::remove(int folder, std::string const& name) { (void)file_system::remove_file_at(folder, name, name); }

void DownloadFileSystem::sync_folder(int folder) { (void)file_system::sync_directory_at(folder, {}); }

DownloadFileSystem& system_download_file_system()
{
    static DownloadFileSystem s_system;
    return s_system;
}

} // namespace knowledge_object_storage
