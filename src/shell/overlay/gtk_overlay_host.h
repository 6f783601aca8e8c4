// The takeover overlay on GTK 3: one undecorated window labelled "cua_takeover_overlay", titled
// "CUA Takeover Overlay", covering a monitor, kept above other windows, outside the taskbar and pager, on every
// workspace, never focused, with an empty input shape so every click reaches the window beneath. It draws a
// glowing frame and, where a compositor makes transparency possible, a slow scanning sheen; without one the
// window is shaped to the frame alone so it never hides the screen.
// Home thread: the GTK event-loop thread (gtk_init must have run there). The TakeoverOverlayHost calls may come
// from any thread: they hand their work to the event loop and wait for it. Destroy the host on that thread.
#pragma once

#include "shell/overlay/takeover_overlay_host.h"

#include <memory>

namespace cua_overlay {

class GtkTakeoverOverlayHost final : public TakeoverOverlayHost {
public:
    GtkTakeoverOverlayHost();
    ~GtkTakeoverOverlayHost() override;

    GtkTakeoverOverlayHost(GtkTakeoverOverlayHost const&) = delete;
    GtkTakeoverOverlayHost& operator=(GtkTakeoverOverlayHost const&) = delete;

    [[nodiscard]] std::expected<std::vector<MonitorInfo>, std::string> list_monitors() override;
    [[nodiscard]] std::expected<std::optional<MonitorInfo>, std::string> primary_monitor() override;
    [[nodiscard]] std::expected<void, OverlayFailure> show_overlay(OverlayPlacement const& placement) override;
    bool close_overlay() override;

    struct Window;

private:
    std::unique_ptr<Window> m_window; // touched on the event-loop thread only
};

} // namespace cua_overlay
