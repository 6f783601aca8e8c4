// A shell and a capture facility for the capture tests: the shell keeps windows by label and writes down every
// window request and event in order; the facility serves displays, windows and images the test sets, and can
// fail or run a hook at any operation.
#pragma once

#include "platform/screenshot_capture/capture_facility.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace capture_test {

using screenshot_capture::FacilityDisplay;
using screenshot_capture::FacilityWindow;
using screenshot_capture::RgbaImage;

// Every pixel the same colour.
inline RgbaImage solid_image(std::uint32_t width, std::uint32_t height, std::uint8_t shade = 40)
{
    // The width is widened to size_t first, so the product is not computed in 32 bits. The fill
    // also writes the shade into alpha, which the loop below corrects.
    RgbaImage image{.pixels = std::vector<std::uint8_t>(std::size_t{width} * height * 4, shade), .width = width,
                    .height = height};
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
        image.pixels[i] = 255;
    return image;
}

// Pixels from a fixed pseudo-random sequence: large as PNG and as JPEG.
inline RgbaImage noise_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 7)
{
    RgbaImage image{.pixels = std::vector<std::uint8_t>(std::size_t{width} * height * 4), .width = width,
                    .height = height};
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform and
        // two calls with one seed give equal images.
        state = state * 1664525U + 1013904223U;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        // The state also advances on alpha bytes, whose value is then dropped.
        image.pixels[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(state >> 24);
    }
    return image;
}

// Scale is fixed at 1.0; a test that needs another scale changes the returned value.
inline FacilityDisplay display(std::string id, std::int32_t x, std::int32_t y, std::uint32_t width,
                               std::uint32_t height, bool primary = false)
{
    return FacilityDisplay{.id = std::move(id), .friendly_name = "Screen", .device_name = "DP-1", .x = x, .y = y,
                           .width = width, .height = height, .scale_factor = 1.0, .primary = primary};
}

// Tests write the public fields directly and without the mutex, so set them while no capture
// operation is running on another thread.
class FakeFacility final : public screenshot_capture::CaptureFacility {
public:
    std::vector<FacilityDisplay> displays;
    // An entry holds either an image or the error text to fail with. An id without an entry fails
    // too, with its own message.
    std::map<std::string, std::expected<RgbaImage, std::string>> display_images;
    std::vector<FacilityWindow> windows;
    std::map<std::string, std::expected<RgbaImage, std::string>> window_images;
    // Makes both list calls fail while set; the two capture calls do not look at it.
    std::optional<std::string> list_error;
    // Runs before each display capture, with the display id.
    std::function<void(std::string const&)> before_capture;

    std::expected<std::vector<FacilityDisplay>, std::string> list_displays() override
    {
        if (list_error)
            return std::unexpected(*list_error);
        return displays;
    }
    std::expected<RgbaImage, std::string> capture_display(std::string const& id) override
    {
        // The hook runs before the lock is taken, so it may block for long, as the held start in
        // the session tests does, while display_captures() still answers.
        if (before_capture)
            before_capture(id);
        std::lock_guard lock(m_mutex);
        // Counted before the lookup, so failed grabs count as well.
        ++m_display_captures;
        auto found = display_images.find(id);
        if (found == display_images.end())
            return std::unexpected("no image for display " + id);
        return found->second;
    }
    std::expected<std::vector<FacilityWindow>, std::string> list_windows() override
    {
        if (list_error)
            return std::unexpected(*list_error);
        return windows;
    }
    // Takes no lock, runs no hook and is not counted, unlike capture_display.
    std::expected<RgbaImage, std::string> capture_window(std::string const& id) override
    {
        auto found = window_images.find(id);
        if (found == window_images.end())
            return std::unexpected("no image for window " + id);
        return found->second;
    }

    int display_captures()
    {
        std::lock_guard lock(m_mutex);
        return m_display_captures;
    }

private:
    std::mutex m_mutex;
    int m_display_captures = 0;
};

// Nearly all window, shortcut and clipboard calls end in request(), which logs a line and decides
// on failure. Events go to a log of their own, so the order between a request and an event is not
// recorded.
class FakeShell final : public shell::AppHandle {
public:
    // A window named main exists from the start; a test that wants it missing closes it.
    FakeShell() : m_runtime(runtime::Runtime::create()) { m_windows.insert("main"); }
    // Runs in the destructor body, while the logs, the hook and the mutex still exist; members are
    // destroyed only after it.
    ~FakeShell() override { m_runtime->shutdown(); }

    // The shell's own view of the displays. It is independent of FakeFacility::displays, so a test
    // can let the two disagree.
    std::vector<shell::DisplayInfo> displays;
    std::optional<std::pair<double, double>> cursor;
    // Operation names ("build", "show", "hide:main", "register", "clipboard", ...) that fail with the text.
    std::map<std::string, std::string> failures;
    // Runs after an operation is written down, with its log line.
    std::function<void(std::string const&)> on_request;

    // A broadcast is logged under the label "*", which tells it apart from an event sent to one
    // window.
    void emit_event(std::string_view event, OrderedJson const& payload) override { emit_event_to("*", event, payload); }
    void emit_event_to(std::string_view label, std::string_view event, OrderedJson const& payload) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::string(label) + " " + std::string(event), payload});
    }
    std::optional<std::pair<double, double>> cursor_position() override { return cursor; }
    runtime::Runtime& runtime() override { return *m_runtime; }

    bool window_exists(std::string_view label) override
    {
        std::lock_guard lock(m_mutex);
        return m_windows.contains(std::string(label));
    }
    // Visibility is not tracked: show and hide leave a log line and change no state.
    std::expected<void, std::string> show_window(std::string_view label) override { return on_window("show", label); }
    std::expected<void, std::string> hide_window(std::string_view label) override { return on_window("hide", label); }
    std::expected<void, std::string> unminimize_window(std::string_view label) override
    {
        return on_window("unminimize", label);
    }
    std::expected<void, std::string> focus_window(std::string_view label) override { return on_window("focus", label); }
    std::expected<void, std::string> build_window(shell::WindowSettings const& settings) override
    {
        // Asked before the window is added, so a failed build leaves its line in the log but no
        // window and no entry in built().
        if (auto failed = request("build", "build:" + settings.label); !failed)
            return failed;
        std::lock_guard lock(m_mutex);
        m_windows.insert(settings.label);
        m_built.push_back(settings);
        return {};
    }
    std::vector<std::string> window_labels() override
    {
        std::lock_guard lock(m_mutex);
        return {m_windows.begin(), m_windows.end()};
    }
    std::expected<void, std::string> set_window_position_physical(std::string_view label, std::int32_t x,
                                                                  std::int32_t y) override
    {
        return on_window("position", label, std::to_string(x) + "," + std::to_string(y));
    }
    std::expected<void, std::string> set_window_size_physical(std::string_view label, std::uint32_t width,
                                                              std::uint32_t height) override
    {
        return on_window("size", label, std::to_string(width) + "x" + std::to_string(height));
    }
    // The window is removed only when the request succeeded, so it still exists while on_request
    // runs and after a failed close.
    std::expected<void, std::string> close_window(std::string_view label) override
    {
        auto closed = on_window("close", label);
        if (closed) {
            std::lock_guard lock(m_mutex);
            m_windows.erase(std::string(label));
        }
        return closed;
    }
    std::expected<std::vector<shell::DisplayInfo>, std::string> list_displays() override
    {
        // Logged like the other operations, so a test can prove that the shell was not asked for
        // its displays.
        if (auto failed = request("list_displays", "list_displays"); !failed)
            return std::unexpected(failed.error());
        return displays;
    }
    std::expected<void, std::string> set_clipboard_image(std::span<std::uint8_t const> rgba, std::uint32_t width,
                                                         std::uint32_t height) override
    {
        if (auto failed = request("clipboard", "clipboard:" + std::to_string(width) + "x" + std::to_string(height));
            !failed)
            return failed;
        std::lock_guard lock(m_mutex);
        // Copies the pixels, since the span is only a view of memory owned by the caller.
        m_clipboard.assign(rgba.begin(), rgba.end());
        return {};
    }
    std::expected<void, std::string> register_global_shortcut(std::string_view accelerator) override
    {
        return request("register", "register:" + std::string(accelerator));
    }
    std::expected<void, std::string> unregister_global_shortcut(std::string_view accelerator) override
    {
        return request("unregister", "unregister:" + std::string(accelerator));
    }

    // Hands out a copy made under the lock, so a test can walk it while another thread goes on
    // logging.
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // "label event" lines, in order.
    std::vector<std::string> event_names()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> names;
        for (auto const& [name, payload] : m_events)
            names.push_back(name);
        return names;
    }
    std::vector<std::pair<std::string, OrderedJson>> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<shell::WindowSettings> built()
    {
        std::lock_guard lock(m_mutex);
        return m_built;
    }
    std::vector<std::uint8_t> clipboard()
    {
        std::lock_guard lock(m_mutex);
        return m_clipboard;
    }
    // Empties the two logs only. Windows, built settings, clipboard contents and configured
    // failures stay.
    void clear_log()
    {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
        m_events.clear();
    }

private:
    // The line is logged first, even for an operation that then fails, so tests see attempts and
    // not just successes.
    std::expected<void, std::string> request(std::string const& kind, std::string line)
    {
        std::function<void(std::string const&)> hook;
        std::optional<std::string> failure;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(line);
            // Hook and failure text are copied under the lock and used after it is released. The
            // mutex is not recursive, so a hook that calls back into the shell would otherwise
            // lock up.
            hook = on_request;
            // The general kind is looked up before the exact line: "build" fails all builds,
            // "build:screenshot_capture_22" just that one. As this happens before the hook runs, a
            // failure set by the hook applies from the next request on.
            if (auto found = failures.find(kind); found != failures.end())
                failure = found->second;
            else if (auto exact = failures.find(line); exact != failures.end())
                failure = exact->second;
        }
        if (hook)
            hook(line);
        if (failure)
            return std::unexpected(*failure);
        return {};
    }
    std::expected<void, std::string> on_window(std::string const& kind, std::string_view label,
                                               std::string const& detail = {})
    {
        std::string line = kind + ":" + std::string(label) + (detail.empty() ? "" : ":" + detail);
        // A request for an unknown window returns here and leaves no log line. The check takes and
        // releases the lock itself, so it must stay outside any locked block.
        if (!window_exists(label))
            return std::unexpected("window not found: " + std::string(label));
        return request(kind, std::move(line));
    }

    std::unique_ptr<runtime::Runtime> m_runtime;
    std::mutex m_mutex;
    std::set<std::string> m_windows;
    std::vector<std::string> m_requests;
    std::vector<std::pair<std::string, OrderedJson>> m_events;
    std::vector<shell::WindowSettings> m_built;
    std::vector<std::uint8_t> m_clipboard;
};

} // namespace capture_test
