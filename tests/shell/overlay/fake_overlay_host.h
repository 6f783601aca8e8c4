// Test helper: an overlay host with scripted monitors and failures that records what it was asked to do.
#pragma once

#include "shell/overlay/takeover_overlay_host.h"

#include <string>
#include <vector>

// Tests script it by setting the public fields before a call; by default it has no monitors, no
// primary and no failures.
class FakeOverlayHost final : public cua_overlay::TakeoverOverlayHost {
public:
    std::expected<std::vector<cua_overlay::MonitorInfo>, std::string> list_monitors() override
    {
        if (monitor_error)
            return std::unexpected(*monitor_error);
        return monitors;
    }
    std::expected<std::optional<cua_overlay::MonitorInfo>, std::string> primary_monitor() override
    {
        // Counted before the error check, so a query that fails counts too.
        ++primary_queries;
        if (primary_error)
            return std::unexpected(*primary_error);
        return primary;
    }
    std::expected<void, cua_overlay::OverlayFailure> show_overlay(cua_overlay::OverlayPlacement const& placement) override
    {
        // The attempt is recorded and the overlay counts as existing even when show_failure makes
        // the call fail.
        shown.push_back(placement);
        overlay_exists = true;
        if (show_failure)
            return std::unexpected(*show_failure);
        return {};
    }
    bool close_overlay() override
    {
        // Counts calls that find nothing open as well; the result is true only when there was an
        // overlay to close.
        ++closes;
        bool const existed = overlay_exists;
        overlay_exists = false;
        return existed;
    }

    std::vector<cua_overlay::MonitorInfo> monitors;
    // Empty means the query succeeds but there is no primary monitor, unlike primary_error.
    std::optional<cua_overlay::MonitorInfo> primary;
    std::optional<std::string> monitor_error;
    std::optional<std::string> primary_error;
    std::optional<cua_overlay::OverlayFailure> show_failure;
    std::vector<cua_overlay::OverlayPlacement> shown;
    bool overlay_exists = false;
    int closes = 0;
    int primary_queries = 0;
};
