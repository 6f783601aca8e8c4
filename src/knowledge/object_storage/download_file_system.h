// The file operations of the crash-safe download writer, one virtual call each, so tests can make a chosen call
// fail. The base class does the real system calls; it keeps no state. Blocking; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace knowledge_object_storage {

struct FileError {
    int code = 0;     // errno, or 0 when the failure has no system code
    std::string text; // strerror + " (os error N)", or a text of our own
};
[[nodiscard]] FileError os_error(int code);

enum class FileKind { Regular, Other };

class DownloadFileSystem {
public:
    virtual ~DownloadFileSystem() = default;

    // The folder and every missing ancestor.
    [[nodiscard]] virtual std::expected<void, FileError> create_directories(std::filesystem::path const& folder);
    // A new file open for writing; fails with EEXIST when anything of that name exists.
    [[nodiscard]] virtual std::expected<int, FileError> create_new_file(std::filesystem::path const& path);
    // Bytes the file took (0 counts as a failure of the caller's write).
    [[nodiscard]] virtual std::expected<std::size_t, FileError> write(int file, std::string_view data);
    // Forces the file's data to stable storage.
    [[nodiscard]] virtual std::expected<void, FileError> sync(int file);
    [[nodiscard]] virtual std::expected<void, FileError> close(int file);
    // rename(2): replaces an existing file.
    [[nodiscard]] virtual std::expected<void, FileError> rename_replacing(std::filesystem::path const& from,
                                                                          std::filesystem::path const& to);
    // Fails with EEXIST when `to` exists.
    [[nodiscard]] virtual std::expected<void, FileError> rename_not_replacing(std::filesystem::path const& from,
                                                                              std::filesystem::path const& to);
    // Follows links; ENOENT when nothing is there.
    [[nodiscard]] virtual std::expected<FileKind, FileError> inspect(std::filesystem::path const& path);
    // Failures are not reported: what cannot be removed stays.
    virtual void remove(std::filesystem::path const& path);
    // Makes a rename in the folder durable; a failure leaves the rename done but not yet on disk.
    virtual void sync_folder(std::filesystem::path const& folder);
};

// The real file system, shared: the class has no state.
[[nodiscard]] DownloadFileSystem& system_download_file_system();

} // namespace knowledge_object_storage
