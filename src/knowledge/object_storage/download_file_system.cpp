#include "knowledge/object_storage/download_file_system.h"

#include "platform/file_system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace knowledge_object_storage {

FileError os_error(int code) { return FileError{code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"}; }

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

std::expected<void, FileError> DownloadFileSystem::create_directories(std::filesystem::path const& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(os_error(error.value()));
    return {};
}

std::expected<int, FileError> DownloadFileSystem::create_new_file(std::filesystem::path const& path)
{
    auto file = file_system::create_new(path, 0666);
    if (!file)
        return std::unexpected(os_error(file.error().error_number));
    return file->release();
}

std::expected<std::size_t, FileError> DownloadFileSystem::write(int file, std::string_view data)
{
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
    file_system::FileHandle borrowed(file);
    auto synced = file_system::sync_file(borrowed);
    (void)borrowed.release(); // the caller closes its own descriptor
    return download_done_or_error(synced);
}

std::expected<void, FileError> DownloadFileSystem::close(int file) { return done_or_errno(::close(file)); }

std::expected<void, FileError> DownloadFileSystem::rename_replacing(std::filesystem::path const& from,
                                                                    std::filesystem::path const& to)
{
    return download_done_or_error(file_system::rename_replace(from, to));
}

std::expected<void, FileError> DownloadFileSystem::rename_not_replacing(std::filesystem::path const& from,
                                                                        std::filesystem::path const& to)
{
    return download_done_or_error(file_system::rename_no_replace(from, to));
}

std::expected<FileKind, FileError> DownloadFileSystem::inspect(std::filesystem::path const& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::unexpected(os_error(errno));
    return S_ISREG(status.st_mode) ? FileKind::Regular : FileKind::Other;
}

void DownloadFileSystem::remove(std::filesystem::path const& path) { (void)file_system::remove_file(path); }

void DownloadFileSystem::sync_folder(std::filesystem::path const& folder)
{
    (void)file_system::sync_directory(folder.empty() ? std::filesystem::path(".") : folder);
}

DownloadFileSystem& system_download_file_system()
{
    static DownloadFileSystem s_system;
    return s_system;
}

} // namespace knowledge_object_storage
