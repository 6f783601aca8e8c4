// Operations on the capture state: the busy flag, the active capture, the monitor cache and the deletion of
// scratch files. Any thread; each holds one lock only for its copy, swap or take, and deletes files after.
#pragma once

#include "platform/screenshot_capture/capture_state.h"

#include <atomic>
#include <expected>
#include <optional>
#include <string>

namespace shell {
class AppHandle;
}

namespace screenshot_capture {

inline constexpr std::string_view BUSY_TEXT = "A screenshot operation is already in progress.";
inline constexpr std::string_view NO_ACTIVE_TEXT = "No screenshot capture is active.";
inline constexpr std::string_view STATE_POISONED_TEXT = "screenshot state lock is poisoned";
inline constexpr std::string_view CACHE_POISONED_TEXT = "screenshot monitor cache lock is poisoned";

// Holds the busy flag; dropping it clears the flag.
class BusyGuard {
public:
    explicit BusyGuard(std::atomic<bool>& flag) : m_flag(&flag) {}
    BusyGuard(BusyGuard&& other) noexcept : m_flag(std::exchange(other.m_flag, nullptr)) {}
    BusyGuard& operator=(BusyGuard&&) = delete;
    ~BusyGuard()
    {
        if (m_flag)
            m_flag->store(false);
    }

private:
    std::atomic<bool>* m_flag;
};

[[nodiscard]] std::expected<BusyGuard, std::string> acquire_busy(ScreenshotCaptureManager& manager);

[[nodiscard]] std::expected<ActiveCapture, std::string> active_capture(ScreenshotCaptureManager& manager);
// Installs the capture; the one it replaces loses its files unless the cache still holds them.
[[nodiscard]] std::expected<void, std::string> replace_active(ScreenshotCaptureManager& manager,
                                                              ActiveCapture capture);
// Empties the active slot and answers what it held.
[[nodiscard]] std::expected<std::optional<ActiveCapture>, std::string> take_active(ScreenshotCaptureManager& manager);

// True when a capture is active or the cache holds one.
[[nodiscard]] std::expected<bool, std::string> has_screenshot_capture(ScreenshotCaptureManager& manager);
// The same, asked of the registered state; an error is traced and taken as false.
[[nodiscard]] bool has_active_screenshot_capture(ScreenshotCaptureManager& manager);

// Deletes the capture's raw file, then its preview; failures are ignored.
void cleanup_capture(ActiveCapture const& capture);
// Empties the active slot and the cache and deletes every pair of files once.
[[nodiscard]] std::expected<void, std::string> cleanup_all_captures(ScreenshotCaptureManager& manager);

// Stores the capture under its monitor id; a capture it replaces loses its files.
[[nodiscard]] std::expected<void, std::string> cache_monitor_capture(ScreenshotCaptureManager& manager,
                                                                     ActiveCapture capture);
[[nodiscard]] std::expected<std::optional<ActiveCapture>, std::string>
cached_monitor_capture(ScreenshotCaptureManager& manager, std::string const& monitor_id);
// No id: the active capture. An id: a window capture on that display when one is active, else the display's
// cached capture.
[[nodiscard]] std::expected<ActiveCapture, std::string>
capture_for_monitor(ScreenshotCaptureManager& manager, std::optional<std::string> const& monitor_id);

} // namespace screenshot_capture
