/*
 * Names, writes and reads the scratch files of a capture. write_capture_files finds the scratch
 * folder, draws a session id, stores the raw pixels, encodes them as JPEG and stores that beside
 * them, then answers a record holding both paths. A failure at any step removes what the earlier
 * steps wrote, so a caller gets either both files or none. Ids come from one process-wide atomic
 * counter, so parallel writers do not collide on a name.
 */
#include "platform/screenshot_capture/capture_files.h"

#include "file_system/file_system.h"
#include "platform/private_temp.h"
#include "platform/screenshot_capture/image_codecs.h"
#include "support/str_cat.h"
#include "support/system_error.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace screenshot_capture {

std::atomic<std::uint64_t>& capture_counter()
{
    static std::atomic<std::uint64_t> s_counter{0};
    return s_counter;
}

std::uint64_t unix_millis()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string next_session_id()
{
    std::uint64_t const ms = unix_millis();
    // fetch_add answers the value before the increment: with the counter at 4 the id ends in "-4"
    // and the next one in "-5". Two ids drawn in the same millisecond therefore still differ.
    return str_cat(ms, "-", capture_counter().fetch_add(1));
}

std::expected<std::filesystem::path, std::string> scratch_folder(std::filesystem::path const& parent)
{
    std::filesystem::path base = parent;
    if (base.empty()) {
        auto own = private_temp::private_temp_folder();
        if (!own)
            return std::unexpected(std::move(own.error()));
        base = std::move(*own);
    }
    return private_temp::private_subfolder(base, std::string(SCRATCH_FOLDER_NAME));
}

// Either the whole content is on disk under the path or the new file is removed again. An existing
// file at the path makes the creation fail and is left alone, because the unlinks below are
// reached only after this call made the file.
std::expected<void, std::string> write_private_file(std::filesystem::path const& path,
                                                    std::span<std::uint8_t const> bytes)
{
    auto created = file_system::create_new(path, 0600);
    if (!created)
        return std::unexpected(system_error_text(created.error().error_number));
    // From here the descriptor is closed by hand on each path; the close has to be explicit
    // because its result is checked below.
    int const fd = created->release();
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so each turn continues at `done`.
        ssize_t const wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno and would loop forever if retried, so it is reported as
        // EIO.
        if (wrote <= 0) {
            // The text is built before close and unlink, which may overwrite errno.
            std::string error = system_error_text(wrote < 0 ? errno : EIO);
            ::close(fd);
            ::unlink(path.c_str());
            return std::unexpected(std::move(error));
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Some file systems report a failed write only at close, so a failure here also discards the
    // file.
    if (::close(fd) != 0) {
        std::string error = system_error_text(errno);
        ::unlink(path.c_str());
        return std::unexpected(std::move(error));
    }
    return {};
}

std::expected<std::string, std::string> read_whole_file(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(system_error_text(errno));
    std::string out;
    // Read in pieces of 65536 bytes until end of file, so the size need not be known beforehand;
    // an empty file gives an empty string.
    char buffer[1 << 16];
    for (;;) {
        ssize_t const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::string error = system_error_text(errno);
            ::close(fd);
            return std::unexpected(std::move(error));
        }
        if (got == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return out;
}

std::expected<ActiveCapture, std::string> write_capture_files(ScreenshotCaptureManager const& manager,
                                                              CapturedFrame const& frame,
                                                              OverlayPlacement const& placement)
{
    auto folder = scratch_folder(manager.scratch_parent());
    if (!folder)
        return std::unexpected("create screenshot temp directory failed: " + folder.error());
    // Both file names derive from this id, so it is moved into the record only after the paths are
    // built.
    std::string session_id = next_session_id();
    std::filesystem::path raw_path = *folder / (session_id + ".rgba");
    std::filesystem::path preview_path = *folder / (session_id + ".jpg");
    if (auto written = write_private_file(raw_path, frame.pixels); !written)
        return std::unexpected("write screenshot source failed: " + written.error());
    auto jpeg = encode_jpeg(frame.pixels, frame.width, frame.height, 95);
    if (!jpeg) {
        // Nothing refers to the raw file once the capture fails, so it goes too.
        ::unlink(raw_path.c_str());
        return std::unexpected("encode screenshot preview failed: " + jpeg.error());
    }
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(jpeg->data());
    // write_private_file removes its own partial preview, so only the raw file is left to delete
    // here.
    if (auto written = write_private_file(preview_path, {bytes, jpeg->size()}); !written) {
        ::unlink(raw_path.c_str());
        return std::unexpected("write screenshot preview failed: " + written.error());
    }
    return ActiveCapture{
        .session_id = std::move(session_id),
        .raw_path = std::move(raw_path),
        .preview_path = std::move(preview_path),
        .selected_monitor_id = frame.monitor_id,
        .monitors = frame.monitors,
        .selected_window_title = frame.window_title,
        .placement = placement,
        .source_width = frame.width,
        .source_height = frame.height,
        .preview_width = frame.width,
        .preview_height = frame.height,
        .mode = frame.mode,
    };
}

} // namespace screenshot_capture
