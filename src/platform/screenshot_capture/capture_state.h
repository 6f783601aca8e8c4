// The state of screen capture sessions, shared by every capture command and the Escape routing: the active
// capture, one capture per monitor of the session, the busy flag and the Escape flag. Captures are small copies;
// their pixels stay in scratch files. The two locks are never held together, nor across a wait or file work.
#pragma once

#include "core/bridge/command_spec.h"
#include "platform/screenshot_capture/capture_facility.h"
#include "support/json.h"
#include "support/poisonable_mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace screenshot_capture {

// One display as the interface sees it.
struct ScreenshotMonitor {
    std::string id = {};
    std::string name = {};
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float scale_factor = 1.0F;

    bool operator==(ScreenshotMonitor const&) const = default;
};

// The physical bounds and scale of the monitor that an overlay covers, as the capture facility lists it.
struct OverlayPlacement {
    double scale_factor = 1.0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(OverlayPlacement const&) const = default;
};

enum class CaptureMode : std::uint8_t { Region = 0, Window = 1 };

struct ActiveCapture {
    std::string session_id = {};
    std::filesystem::path raw_path = {};
    std::filesystem::path preview_path = {};
    std::string selected_monitor_id = {};
    std::vector<ScreenshotMonitor> monitors = {};
    std::optional<std::string> selected_window_title = {};
    OverlayPlacement placement = {};
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t preview_width = 0;
    std::uint32_t preview_height = 0;
    CaptureMode mode = CaptureMode::Region;

    // The state answer: sessionId, mode, sizes, selectedMonitorId, selectedWindowTitle, monitors, in that order.
    [[nodiscard]] OrderedJson metadata() const;
};

// Waits of the capture steps; tests shorten them.
struct CaptureTimings {
    // After hiding the main window, so the compositor has taken it off the screen before the grab.
    std::chrono::milliseconds main_window_settle{350};
    // After hiding the overlays for a monitor switch or a window capture.
    std::chrono::milliseconds overlay_settle{80};
};

class ScreenshotCaptureManager {
public:
    static constexpr StateType STATE_TYPE = StateType::ScreenshotCaptureManager;

    // A null facility stands for a desktop without capture: every capture then fails with a clear text.
    explicit ScreenshotCaptureManager(CaptureFacilityPtr facility, CaptureTimings timings = {},
                                      std::filesystem::path scratch_parent = {});

    PoisonableMutex<std::optional<ActiveCapture>> active;
    PoisonableMutex<std::map<std::string, ActiveCapture>> monitor_cache;
    std::atomic<bool> busy{false};
    std::atomic<bool> escape_registered{false};
    // While a start runs (it holds `busy`); a cancel in that time sets `start_cancelled`, and the start then
    // undoes what it did instead of opening the session later.
    std::atomic<bool> starting{false};
    std::atomic<bool> start_cancelled{false};
    // Set while an overlay shows its window list, so the first Escape closes the list and the next one cancels.
    std::atomic<bool> window_list_open{false};

    [[nodiscard]] CaptureFacility* facility() const { return m_facility.get(); }
    [[nodiscard]] CaptureTimings const& timings() const { return m_timings; }
    // Where the private scratch folder is made; empty: this user's private folder in the system temporary folder.
    [[nodiscard]] std::filesystem::path const& scratch_parent() const { return m_scratch_parent; }

private:
    CaptureFacilityPtr m_facility;
    CaptureTimings m_timings;
    std::filesystem::path m_scratch_parent = {};
};

} // namespace screenshot_capture
