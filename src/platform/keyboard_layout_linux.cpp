// Reads the layout of the active XKB group. The compiled keymap's symbols name describes what X really
// applies; the rule names that setxkbmap and the X server leave on the root window are the fallback for
// keymaps loaded under another name.
#include "platform/keyboard_layout.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace keyboard_layout {

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_xkb_display(std::string const& display_name)
{
    int event_base = 0;
    int error_base = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    int reason = 0;
    char const* name = display_name.empty() ? nullptr : display_name.c_str();
    return DisplayPtr(XkbOpenDisplay(name, &event_base, &error_base, &major, &minor, &reason));
}

// The effective group: the locked group with any latched or held group switch applied.
std::optional<unsigned> effective_group(Display* display)
{
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success)
        return std::nullopt;
    return static_cast<unsigned>(state.group);
}

std::optional<std::string> symbols_name(Display* display)
{
    XkbDescPtr keyboard = XkbAllocKeyboard();
    if (!keyboard)
        return std::nullopt;
    std::optional<std::string> name;
    if (XkbGetNames(display, XkbSymbolsNameMask, keyboard) == Success && keyboard->names
        && keyboard->names->symbols != None) {
        if (char* text = XGetAtomName(display, keyboard->names->symbols)) {
            name = text;
            XFree(text);
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return name;
}

// The layout list of _XKB_RULES_NAMES: rules, model, layout, variant and options, each ended by a NUL.
std::optional<std::string> rule_layouts(Display* display)
{
    Atom const property = XInternAtom(display, "_XKB_RULES_NAMES", True);
    if (property == None)
        return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    int const status = XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, XA_STRING,
                                          &type, &format, &count, &remaining, &data);
    if (status != Success || !data)
        return std::nullopt;
    std::string_view const all(reinterpret_cast<char const*>(data), format == 8 ? count : 0);
    std::optional<std::string> layouts;
    std::size_t start = 0;
    for (int field = 0; field < 3 && start <= all.size(); ++field) {
        auto const end = std::min(all.find('\0', start), all.size());
        if (field == 2)
            layouts = std::string(all.substr(start, end - start));
        start = end + 1;
    }
    XFree(data);
    return layouts;
}

} // namespace

std::optional<std::string> current_layout_name(std::string const& display_name)
{
    auto const display = open_xkb_display(display_name);
    if (!display)
        return std::nullopt;
    auto const group = effective_group(display.get());
    if (!group)
        return std::nullopt;
    if (auto const symbols = symbols_name(display.get())) {
        if (auto layout = layout_from_symbols_name(*symbols, *group))
            return layout;
    }
    if (auto const layouts = rule_layouts(display.get()))
        return layout_from_rule_layouts(*layouts, *group);
    return std::nullopt;
}

} // namespace keyboard_layout
