/*
 * Streams a body into a hidden temporary file and then renames it over the destination.
 * write_response_to_file runs the steps in order: open the folder, settle and record leftovers,
 * create the temporary, write_body, commit_download_temp_file. Creates, renames and removals here
 * use bare names relative to one folder descriptor, which DownloadFolder holds until the function
 * returns. On a failed write or commit the temporary is removed, whereas a backup of the old file
 * is kept unless it was put back or the new file took its place.
 */
#include "knowledge/object_storage/download_file_writer.h"

#include "root_support/user_temporaries.h"
#include "support/utf8.h"

#include <cerrno>
#include <optional>
#include <unistd.h>

namespace knowledge_object_storage {

std::atomic<std::uint64_t> DOWNLOAD_TEMP_SEQUENCE{0};

namespace {

// Bounds both naming loops. Each try draws a new sequence number, so if number 7 is taken the next
// try uses 8 or later.
constexpr int NAME_ATTEMPTS = 16;

// The destination's folder, open for the whole write; every name below is relative to it.
struct DownloadFolder {
    // Used just to spell out the backup's location in an error text; file operations go through
    // `fd`.
    std::filesystem::path path;
    int fd = -1;
    DownloadFileSystem& files;

    DownloadFolder(std::filesystem::path folder, int descriptor, DownloadFileSystem& file_system)
        : path(std::move(folder))
        , fd(descriptor)
        , files(file_system)
    {
    }
    DownloadFolder(DownloadFolder const&) = delete;
    DownloadFolder& operator=(DownloadFolder const&) = delete;
    ~DownloadFolder() { (void)files.close(fd); }
};

// An open temporary: its name inside the folder and its descriptor, which write_body closes and
// sets to -1.
struct TempFile {
    std::string name;
    int file = -1;
};

std::expected<std::string, std::string> temp_name(std::filesystem::path const& destination)
{
    auto path = download_temp_path(destination);
    if (!path)
        return std::unexpected(std::move(path.error()));
    return path->filename().string();
}

std::expected<TempFile, std::string> create_download_temp_file(std::filesystem::path const& destination, DownloadFolder& folder)
{
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        auto name = temp_name(destination);
        if (!name)
            return std::unexpected(std::move(name.error()));
        auto file = folder.files.create_new_file(folder.fd, *name);
        if (file)
            return TempFile{std::move(*name), *file};
        if (file.error().code != EEXIST)
            return std::unexpected("create download file failed: " + file.error().text);
    }
    return std::unexpected("create download file failed: temporary path collision");
}

// Writes the body whole, then syncs and closes the file; the file is closed whatever happens.
std::expected<void, std::string> write_body(DownloadBody& body, TempFile& temp, DownloadFileSystem& files)
{
    // Set by the sink, because the body hands back the same kind of text for a failed read and a
    // failed write, and the two need different messages.
    std::optional<FileError> write_error;
    auto read = body([&](std::string_view piece) -> std::expected<void, std::string> {
        while (!piece.empty()) {
            // A write may take part of the piece: of 10 bytes, 4 taken leaves 6 for the next
            // round. Zero bytes taken counts as a failure, since the loop might otherwise never
            // end.
            auto written = files.write(temp.file, piece);
            if (!written || *written == 0) {
                write_error = written ? FileError{0, "failed to write whole buffer"} : written.error();
                return std::unexpected(write_error->text);
            }
            piece.remove_prefix(*written);
        }
        return {};
    });
    std::optional<std::string> failure;
    // Looked at first, since a failed write makes the body fail as well.
    if (write_error)
        failure = "write download file failed: " + write_error->text;
    else if (!read)
        failure = "read native Dravo download response failed";
    // NB: Synced before the rename, so a power loss never leaves a short file where the old one was.
    if (!failure) {
        if (auto synced = files.sync(temp.file); !synced)
            failure = "flush download file failed: " + synced.error().text;
    }
    // Closed on the failure paths too, before the caller removes the file by name. A close error
    // is reported only when nothing failed earlier, so the first cause is kept.
    auto closed = files.close(temp.file);
    temp.file = -1;
    if (!failure && !closed)
        failure = "flush download file failed: " + closed.error().text;
    if (failure)
        return std::unexpected(std::move(*failure));
    return {};
}

// The backup's name, or nothing when the destination went away meanwhile.
std::expected<std::optional<std::string>, std::string>
move_existing_download_target_to_backup(std::filesystem::path const& destination, DownloadFolder& folder)
{
    auto const target = destination.filename().string();
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        auto backup = temp_name(destination);
        if (!backup)
            return std::unexpected(std::move(backup.error()));
        // NB: Not replacing, so a taken name is reported as taken instead of being overwritten.
        auto moved = folder.files.rename_not_replacing(folder.fd, target, *backup);
        if (moved)
            return std::optional(std::move(*backup));
        if (moved.error().code == EEXIST)
            continue;
        // The old file vanished after it was inspected, so there is nothing to back up and the
        // caller places the new file without one.
        if (moved.error().code == ENOENT)
            return std::optional<std::string>();
        return std::unexpected("move existing download target failed: " + moved.error().text);
    }
    return std::unexpected("move existing download target failed: temporary path collision");
}

std::string restore_download_backup_after_commit_failure(std::string const& target, std::string const& backup,
                                                         std::string const& placing, DownloadFolder& folder)
{
    auto const failed = "save download file failed: " + placing;
    auto const kept = "; backup preserved at " + utf8::lossy((folder.path / backup).native());
    if (folder.files.inspect(folder.fd, target))
        return failed + kept; // something took the destination's place: neither it nor the backup is touched
    // When this rename fails the backup still has its own name, so the message gives both the
    // error and where to find the old file.
    auto restored = folder.files.rename_replacing(folder.fd, backup, target);
    if (!restored)
        return failed + "; restore previous file failed: " + restored.error().text + kept;
    folder.files.sync_folder(folder.fd);
    return failed + "; restored previous file";
}

std::expected<void, std::string> commit_download_temp_file(std::string const& temp, std::filesystem::path const& destination,
                                                           DownloadFolder& folder)
{
    auto& files = folder.files;
    auto const target = destination.filename().string();
    // The usual path: one rename replaces an old file or fills an empty name in a single step. The
    // longer route below runs when this fails, and reports its own error instead of this one.
    if (files.rename_replacing(folder.fd, temp, target)) {
        files.sync_folder(folder.fd);
        return {};
    }
    std::optional<std::string> backup;
    if (auto kind = files.inspect(folder.fd, target); !kind) {
        if (kind.error().code != ENOENT)
            return std::unexpected("inspect existing download target failed: " + kind.error().text);
    } else if (*kind != FileKind::Regular) {
        return std::unexpected("download target exists and is not a file");
    } else {
        auto moved = move_existing_download_target_to_backup(destination, folder);
        if (!moved)
            return std::unexpected(std::move(moved.error()));
        backup = std::move(*moved);
    }
    auto placed = files.rename_replacing(folder.fd, temp, target);
    if (!placed) {
        if (!backup)
            return std::unexpected("save download file failed: " + placed.error().text);
        return std::unexpected(restore_download_backup_after_commit_failure(target, *backup, placed.error().text, folder));
    }
    // The folder is synced before the backup is deleted, so the old content still exists while the
    // new entry is being made durable.
    files.sync_folder(folder.fd);
    if (backup)
        files.remove(folder.fd, *backup);
    return {};
}

} // namespace

std::expected<std::filesystem::path, std::string> download_temp_path(std::filesystem::path const& destination)
{
    auto const name = destination.filename().native();
    if (name.empty() || utf8::lossy(name) != name)
        return std::unexpected("download target path must include a file name");
    // The atomic counter keeps parallel downloads in this process apart, and the process id keeps
    // processes apart. For report.pdf, process 4242 and number 7 the name is
    // .report.pdf.kelvo-download-4242-7.tmp.
    auto const sequence = DOWNLOAD_TEMP_SEQUENCE.fetch_add(1);
    return destination.parent_path() /
           ("." + name + ".kelvo-download-" + std::to_string(::getpid()) + "-" + std::to_string(sequence) + ".tmp");
}

std::expected<void, std::string> write_response_to_file(DownloadBody body, std::filesystem::path const& destination,
                                                        DownloadFileSystem& files)
{
    // Checked before the folder is opened, because opening creates missing folders and a bad name
    // should leave none behind.
    if (auto const name = destination.filename().native(); name.empty() || utf8::lossy(name) != name)
        return std::unexpected(std::string("download target path must include a file name"));
    auto const folder_path = destination.parent_path();
    auto opened = files.open_folder(folder_path);
    if (!opened) {
        // NB: The guard resolved every link of the folder, so a link now means a folder was swapped since.
        if (opened.error().code == ELOOP)
            return std::unexpected(std::string("renderer fs write access denied"));
        return std::unexpected("create download directory failed: " + opened.error().text);
    }
    DownloadFolder folder(folder_path, *opened, files);
    // NB: The journal knows this process's temporaries by their names' pattern, so a crash's leftover is removed
    // at the next start or the next download to the same file, whatever name the writer picked.
    user_temporaries::settle_leftovers(destination);
    // Held until the function returns, so it outlives the temporary's creation, its writing and
    // its rename or removal.
    auto const journal = user_temporaries::record_download_siblings(destination);
    auto temp = create_download_temp_file(destination, folder);
    if (!temp)
        return std::unexpected(std::move(temp.error()));
    if (auto written = write_body(body, *temp, files); !written) {
        files.remove(folder.fd, temp->name);
        return std::unexpected(std::move(written.error()));
    }
    // A failed commit leaves the temporary under its own name, as its rename did not happen. A
    // backup named in the error is not removed here, since it may be the sole copy of the old
    // file.
    if (auto committed = commit_download_temp_file(temp->name, destination, folder); !committed) {
        files.remove(folder.fd, temp->name);
        return std::unexpected(std::move(committed.error()));
    }
    return {};
}

} // namespace knowledge_object_storage
