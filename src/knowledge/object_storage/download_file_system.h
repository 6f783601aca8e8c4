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

// Every entry is named inside the destination's folder, opened once by descriptor, so a folder swapped for a link
// after the destination was checked cannot redirect a create or a rename.
class DownloadFileSystem {
public:
    virtual ~DownloadFileSystem() = default;

    // The absolute folder, opened without following any link on the way (ELOOP when one is found), every missing
    // folder made on its parent's descriptor. The caller closes the descriptor with close().
    [[nodiscard]] virtual std::expected<int, FileError> open_folder(std::filesystem::path const& folder);
    // A new file in the folder open for writing; fails with EEXIST when anything of that name exists.
    [[nodiscard]] virtual std::expected<int, FileError> create_new_file(int folder, std::string const& name);
    // Bytes the file took (0 counts as a failure of the caller's write).
    [[nodiscard]] virtual std::expected<std::size_t, FileError> write(int file, std::string_view data);
    // Forces the file's data to stable storage.
    [[nodiscard]] virtual std::expected<void, FileError> sync(int file);
    [[nodiscard]] virtual std::expected<void, FileError> close(int file);
    // renameat(2) within the folder: replaces an existing file.
    [[nodiscard]] virtual std::expected<void, FileError> rename_replacing(int folder, std::string const& from,
                                                                          std::string const& to);
    // Fails with EEXIST when `to` exists.
    [[nodiscard]] virtual std::expected<void, FileError> rename_not_replacing(int folder, std::string const& from,
                                                                              std::string const& to);
    // Follows a link in the name's place; ENOENT when nothing is there.
    [[nodiscard]] virtual std::expected<FileKind, FileError> inspect(int folder, std::string const& name);
    // Failures are not reported: what cannot be removed stays.
    virtual void remove(int folder, std::string const& name);
    // Makes a rename in the folder durable; a failure leaves the rename done but not yet on disk.
    virtual void sync_folder(int folder);
};

// The real file system, shared: the class has no state.
[[nodiscard]] DownloadFileSystem& system_download_file_system();

} // namespace knowledge_object_storage
