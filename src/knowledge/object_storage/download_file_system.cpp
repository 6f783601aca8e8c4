#include "knowledge/object_storage/download_file_system.h"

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
    int const file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file < 0)
        return std::unexpected(os_error(errno));
    return file;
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

std::expected<void, FileError> DownloadFileSystem::sync(int file) { return done_or_errno(::fsync(file)); }

std::expected<void, FileError> DownloadFileSystem::close(int file) { return done_or_errno(::close(file)); }

std::expected<void, FileError> DownloadFileSystem::rename_replacing(std::filesystem::path const& from,
                                                                    std::filesystem::path const& to)
{
    return done_or_errno(::rename(from.c_str(), to.c_str()));
}

std::expected<void, FileError> DownloadFileSystem::rename_not_replacing(std::filesystem::path const& from,
                                                                        std::filesystem::path const& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return std::unexpected(os_error(errno));
    // NB: Some file systems cannot rename without replacing; a link fails on a taken name in the same way.
    if (::link(from.c_str(), to.c_str()) != 0)
        return std::unexpected(os_error(errno));
    if (::unlink(from.c_str()) != 0) {
        int const code = errno;
        ::unlink(to.c_str());
        return std::unexpected(os_error(code));
    }
    return {};
}

std::expected<FileKind, FileError> DownloadFileSystem::inspect(std::filesystem::path const& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::unexpected(os_error(errno));
    return S_ISREG(status.st_mode) ? FileKind::Regular : FileKind::Other;
}

void DownloadFileSystem::remove(std::filesystem::path const& path) { (void)::unlink(path.c_str()); }

void DownloadFileSystem::sync_folder(std::filesystem::path const& folder)
{
    int const file = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (file < 0)
        return;
    (void)::fsync(file);
    (void)::close(file);
}

DownloadFileSystem& system_download_file_system()
{
    static DownloadFileSystem s_system;
    return s_system;
}

} // namespace knowledge_object_storage
