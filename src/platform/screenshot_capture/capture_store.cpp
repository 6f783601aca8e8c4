/*
 * Keeps the state of a capture session: one active slot, a map of captures by monitor id, a busy
 * flag, and the scratch files the captures name. The slot and the map have separate locks, taken
 * one after the other and not nested; an empty answer from with_locked becomes a poisoned-lock
 * error. Captures are copied or swapped out under a lock and files are deleted after it is
 * released. One capture can sit in both places, so replace_active and cleanup_all_captures compare
 * raw_path before deleting.
 */
#include "platform/screenshot_capture/capture_store.h"

#include "platform/screenshot_capture/capture_trace.h"
#include "support/str_cat.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace screenshot_capture {

std::expected<BusyGuard, std::string> acquire_busy(ScreenshotCaptureManager& manager)
{
    bool expected = false;
    // Test and set happen in one atomic step, so of two threads arriving together just one gets a
    // guard. The other fails at once instead of waiting, and as it holds no guard, its return
    // leaves the flag set for the winner.
    if (!manager.busy.compare_exchange_strong(expected, true))
        return std::unexpected(std::string(BUSY_TEXT));
    return BusyGuard(manager.busy);
}

std::expected<ActiveCapture, std::string> active_capture(ScreenshotCaptureManager& manager)
{
    // The lambda returns a copy and leaves the slot filled. The result has two layers: an empty
    // outer one means the lock failed, an empty inner one means no capture is active.
    auto copy = manager.active.with_locked([](std::optional<ActiveCapture>& slot) { return slot; });
    if (!copy)
        return std::unexpected(std::string(STATE_POISONED_TEXT));
    if (!*copy)
        return std::unexpected(std::string(NO_ACTIVE_TEXT));
    return std::move(**copy);
}

std::expected<void, std::string> replace_active(ScreenshotCaptureManager& manager, ActiveCapture capture)
{
    auto previous = manager.active.with_locked([&capture](std::optional<ActiveCapture>& slot) {
        return std::exchange(slot, std::move(capture));
    });
    if (!previous)
        return std::unexpected(std::string(STATE_POISONED_TEXT));
    if (!*previous)
        return {};
    // The new capture is already installed here. The old one's files may still be needed by a
    // cache entry with the same raw_path, for example after switching from one cached display to
    // another, so they go only when no entry matches.
    auto still_cached = manager.monitor_cache.with_locked([&](std::map<std::string, ActiveCapture>& cache) {
        for (auto const& [id, cached] : cache)
            if (cached.raw_path == (*previous)->raw_path)
                return true;
        return false;
    });
    if (!still_cached)
        return std::unexpected(std::string(CACHE_POISONED_TEXT));
    if (!*still_cached)
        cleanup_capture(**previous);
    return {};
}

std::expected<std::optional<ActiveCapture>, std::string> take_active(ScreenshotCaptureManager& manager)
{
    auto taken = manager.active.with_locked([](std::optional<ActiveCapture>& slot) { return std::exchange(slot, {}); });
    if (!taken)
        return std::unexpected(std::string(STATE_POISONED_TEXT));
    return std::move(*taken);
}

std::expected<bool, std::string> has_screenshot_capture(ScreenshotCaptureManager& manager)
{
    auto active = manager.active.with_locked([](std::optional<ActiveCapture>& slot) { return slot.has_value(); });
    if (!active)
        return std::unexpected(std::string(STATE_POISONED_TEXT));
    // A filled slot settles the question, so the cache lock is not taken in that case.
    if (*active)
        return true;
    auto cached = manager.monitor_cache.with_locked([](std::map<std::string, ActiveCapture>& cache) {
        return !cache.empty();
    });
    if (!cached)
        return std::unexpected(std::string(CACHE_POISONED_TEXT));
    return *cached;
}

bool has_active_screenshot_capture(ScreenshotCaptureManager& manager)
{
    auto has = has_screenshot_capture(manager);
    if (has)
        return *has;
    screenshot_trace_warn("capture.state_check_failed", has.error());
    return false;
}

void cleanup_capture(ActiveCapture const& capture)
{
    // The error_code overloads report failures here instead of throwing, so a raw file that cannot
    // be removed does not keep the preview from being tried.
    std::error_code ignored;
    std::filesystem::remove(capture.raw_path, ignored);
    std::filesystem::remove(capture.preview_path, ignored);
}

std::expected<void, std::string> cleanup_all_captures(ScreenshotCaptureManager& manager)
{
    auto active = take_active(manager);
    if (!active)
        return std::unexpected(std::move(active.error()));
    auto cached = manager.monitor_cache.with_locked([](std::map<std::string, ActiveCapture>& cache) {
        return std::exchange(cache, {});
    });
    if (!cached)
        return std::unexpected(std::string(CACHE_POISONED_TEXT));

    std::set<std::filesystem::path> seen;
    // insert reports false for a path already seen. With an active capture on raw file A and cache
    // entries on A and B, A is cleaned once through the slot, its cache entry is skipped, and then
    // B is cleaned.
    auto clean_once = [&seen](ActiveCapture const& capture) {
        if (seen.insert(capture.raw_path).second)
            cleanup_capture(capture);
    };
    if (*active)
        clean_once(**active);
    for (auto const& [id, capture] : *cached)
        clean_once(capture);
    return {};
}

std::expected<void, std::string> cache_monitor_capture(ScreenshotCaptureManager& manager, ActiveCapture capture)
{
    auto replaced = manager.monitor_cache.with_locked([&capture](std::map<std::string, ActiveCapture>& cache) {
        std::optional<ActiveCapture> previous;
        // The key is copied out first because both branches move the capture away.
        auto key = capture.selected_monitor_id;
        if (auto found = cache.find(key); found != cache.end()) {
            previous = std::move(found->second);
            found->second = std::move(capture);
        } else {
            cache.emplace(std::move(key), std::move(capture));
        }
        return previous;
    });
    if (!replaced)
        return std::unexpected(std::string(CACHE_POISONED_TEXT));
    if (*replaced)
        cleanup_capture(**replaced);
    return {};
}

std::expected<std::optional<ActiveCapture>, std::string> cached_monitor_capture(ScreenshotCaptureManager& manager,
                                                                                std::string const& monitor_id)
{
    auto copy = manager.monitor_cache.with_locked([&monitor_id](std::map<std::string, ActiveCapture>& cache) {
        auto found = cache.find(monitor_id);
        return found == cache.end() ? std::optional<ActiveCapture>() : std::optional<ActiveCapture>(found->second);
    });
    if (!copy)
        return std::unexpected(std::string(CACHE_POISONED_TEXT));
    return std::move(*copy);
}

std::expected<ActiveCapture, std::string> capture_for_monitor(ScreenshotCaptureManager& manager,
                                                              std::optional<std::string> const& monitor_id)
{
    if (!monitor_id)
        return active_capture(manager);
    // A window capture counts only when its monitor id matches and it has a window title. An
    // active capture without a title is passed over, and the display's cache entry answers
    // instead.
    auto window = manager.active.with_locked([&monitor_id](std::optional<ActiveCapture>& slot) {
        if (slot && slot->selected_monitor_id == *monitor_id && slot->selected_window_title)
            return slot;
        return std::optional<ActiveCapture>();
    });
    if (window && *window)
        return std::move(**window);
    auto cached = cached_monitor_capture(manager, *monitor_id);
    if (!cached)
        return std::unexpected(std::move(cached.error()));
    if (!*cached)
        return std::unexpected(str_cat("No screenshot capture is available for display ", *monitor_id, "."));
    return std::move(**cached);
}

} // namespace screenshot_capture
