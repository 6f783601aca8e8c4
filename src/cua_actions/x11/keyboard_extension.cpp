#include "cua_actions/x11/keyboard_extension.h"

#include <X11/XKBlib.h>

namespace cua_actions::x11 {

// NB: XKB_FORCE in the environment overrides this, as Xlib documents; the actions then work as before.
void do_without_keyboard_extension() { (void)XkbIgnoreExtension(True); }

} // namespace cua_actions::x11
