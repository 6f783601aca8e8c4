// A 1-bit pixmap for a window's shape, made without XCreatePixmap. Xlib hands every new 1-bit pixmap to the cursor
// library in case it becomes a cursor: it loads libXcursor (and, beside an Xlib linked into the program, a second
// Xlib), reads the resource files and asks the server about RENDER, all for a mask that is never a cursor.
// The thread that uses the connection; X errors arrive through the connection's error handler.
#pragma once

struct _XDisplay;

namespace cua_actions::x11 {

// A new pixmap of depth 1 on the screen of `drawable`; the caller frees it with XFreePixmap.
unsigned long create_shape_mask(_XDisplay* display, unsigned long drawable, unsigned width, unsigned height);

} // namespace cua_actions::x11
