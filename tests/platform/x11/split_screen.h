// A test X client's split of the virtual screen into RandR monitors, undone when it goes.
#pragma once

#include "platform/x11/x11_session.h"

#include <X11/extensions/Xrandr.h>

#include <optional>
#include <vector>

namespace x11_session {

inline bool has_randr(Display* display)
{
    int event_base = 0;
    int error_base = 0;
    return XRRQueryExtension(display, &event_base, &error_base);
}

// Sets the monitors for as long as it lives; the first one takes the screen's output, which hides the
// server's automatic monitor of that output.
class SplitScreen {
public:
    explicit SplitScreen(Display* display) : m_display(display) {}
    ~SplitScreen()
    {
        for (Atom name : m_names)
            XRRDeleteMonitor(m_display, DefaultRootWindow(m_display), name);
        XSync(m_display, False);
    }
    SplitScreen(SplitScreen const&) = delete;
    SplitScreen& operator=(SplitScreen const&) = delete;

    bool add(char const* name, int x, int y, int width, int height, bool primary, bool take_output)
    {
        Window const root = DefaultRootWindow(m_display);
        XRRScreenResources* resources = XRRGetScreenResources(m_display, root);
        if (!resources)
            return false;
        XRRMonitorInfo* monitor = XRRAllocateMonitor(m_display, take_output ? 1 : 0);
        monitor->name = XInternAtom(m_display, name, False);
        monitor->primary = primary;
        monitor->x = x;
        monitor->y = y;
        monitor->width = width;
        monitor->height = height;
        monitor->mwidth = width / 4;
        monitor->mheight = height / 4;
        bool const has_output = resources->noutput > 0;
        if (take_output && has_output)
            monitor->outputs[0] = resources->outputs[0];
        XRRSetMonitor(m_display, root, monitor);
        XSync(m_display, False);
        m_names.push_back(monitor->name);
        XRRFreeMonitors(monitor);
        XRRFreeScreenResources(resources);
        return !take_output || has_output;
    }

    // Two monitors side by side: the primary left one with the output, the right one without. Answers where the
    // right one begins, or nothing when a monitor could not be set.
    std::optional<int> halves(char const* left, char const* right)
    {
        int const width = DisplayWidth(m_display, DefaultScreen(m_display));
        int const height = DisplayHeight(m_display, DefaultScreen(m_display));
        int const split = width / 2;
        if (!add(left, 0, 0, split, height, true, true) || !add(right, split, 0, width - split, height, false, false))
            return std::nullopt;
        return split;
    }

private:
    Display* m_display;
    std::vector<Atom> m_names;
};

} // namespace x11_session
