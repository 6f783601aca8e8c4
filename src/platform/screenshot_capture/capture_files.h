// The scratch files of a capture: "<session id>.rgba" (the raw pixels) and "<session id>.jpg" (the preview at
// quality 95, same size) in this user's private scratch folder, and the session ids and output numbers they
// share. Blocking on the disk: callers run these on the blocking pool.
#pragma once

#include "platform/screenshot_capture/capture_state.h"
#include "platform/screenshot_capture/monitor_capture.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace screenshot_capture {

inline constexpr std::string_view SCRATCH_FOLDER_NAME = "kelvo-screenshot-capture";

// Numbers session ids and finished screenshots alike, so both are unique within the process.
[[nodiscard]] std::atomic<std::uint64_t>& capture_counter();
// Milliseconds since the Unix epoch (0 before it).
[[nodiscard]] std::uint64_t unix_millis();
// "<ms>-<n>" with the next counter value.
[[nodiscard]] std::string next_session_id();

// The private scratch folder under `parent` (this user's private temporary folder when empty), made when missing.
[[nodiscard]] std::expected<std::filesystem::path, std::string> scratch_folder(std::filesystem::path const& parent);

// Creates the file anew (never through a link, never over another file), mode 0600, and writes the bytes.
[[nodiscard]] std::expected<void, std::string> write_private_file(std::filesystem::path const& path,
                                                                  std::span<std::uint8_t const> bytes);
// The whole file; the error is the system's text.
[[nodiscard]] std::expected<std::string, std::string> read_whole_file(std::filesystem::path const& path);

// Writes both files of the frame and answers the capture record with the placement.
[[nodiscard]] std::expected<ActiveCapture, std::string>
write_capture_files(ScreenshotCaptureManager const& manager, CapturedFrame const& frame,
                    OverlayPlacement const& placement);

} // namespace screenshot_capture
