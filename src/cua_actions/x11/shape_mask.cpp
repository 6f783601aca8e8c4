#include "cua_actions/x11/shape_mask.h"

// NB: Xlib's header for writing requests, as its extension libraries do. Its macros would leak into a unity
// batch, so this file is compiled on its own (see CMakeLists.txt).
#include <X11/Xlibint.h>

namespace cua_actions::x11 {

// The request XCreatePixmap sends, and nothing after it.
unsigned long create_shape_mask(_XDisplay* display, unsigned long drawable, unsigned width, unsigned height)
{
    LockDisplay(display);
    auto* request = static_cast<xCreatePixmapReq*>(_XGetRequest(display, X_CreatePixmap, SIZEOF(xCreatePixmapReq)));
    request->drawable = static_cast<CARD32>(drawable);
    request->width = static_cast<CARD16>(width);
    request->height = static_cast<CARD16>(height);
    request->depth = 1;
    Pixmap const pixmap = XAllocID(display);
    request->pid = static_cast<CARD32>(pixmap);
    UnlockDisplay(display);
    // What Xlib's SyncHandle does (it names its display `dpy`): a connection in synchronous mode waits for the
    // server after every request.
    if (display->synchandler)
        display->synchandler(display);
    return pixmap;
}

} // namespace cua_actions::x11
