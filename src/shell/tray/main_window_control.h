// What the tray needs of the main window (label "main"). The window shell implements it; the tray calls it on
// the event-loop thread only. A shell without a main window answers is_visible() false and ignores the rest.
#pragma once

namespace windows_tray {

class MainWindowControl {
public:
    virtual ~MainWindowControl() = default;

    // Shows the window, restores it when it is minimised and gives it the keyboard focus, in that order; a
    // step that fails does not stop the next.
    virtual void show_and_focus() = 0;
    // Hides the window without closing or destroying it. May be called while a close request is handled.
    virtual void hide() = 0;
    // Whether the window is shown; a minimised window counts as shown.
    virtual bool is_visible() = 0;
};

} // namespace windows_tray
