#include "cua_actions/x11/screen_grab.h"

#include "platform/x11/display_connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>
#include <optional>

namespace cua_actions::x11 {

namespace {

// The X error of the requests so far, after waiting for them.
std::optional<std::string> synced_error(Display* display)
{
    XSync(display, False);
    return platform_x11::take_x_error();
}

unsigned channel_shift(unsigned long mask)
{
    unsigned shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// The common layout is copied row by row; anything else goes through the masks pixel by pixel.
RootGrab copy_pixels(XImage* image)
{
    RootGrab grab{image->width, image->height, {}};
    std::size_t const row_bytes = static_cast<std::size_t>(image->width) * 4;
    grab.bgrx.resize(row_bytes * static_cast<std::size_t>(image->height));
    bool const plain = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
                       image->green_mask == 0xff00 && image->blue_mask == 0xff;
    for (int row = 0; row < image->height; ++row) {
        std::uint8_t* out = grab.bgrx.data() + static_cast<std::size_t>(row) * row_bytes;
        if (plain) {
            std::memcpy(out, image->data + static_cast<std::size_t>(row) * static_cast<std::size_t>(image->bytes_per_line),
                        row_bytes);
            continue;
        }
        for (int column = 0; column < image->width; ++column) {
            unsigned long const pixel = XGetPixel(image, column, row);
            auto const channel = [&](unsigned long mask) {
                unsigned long const value = (pixel & mask) >> channel_shift(mask);
                unsigned long const top = mask >> channel_shift(mask);
                return static_cast<std::uint8_t>(top ? value * 255 / top : 0);
            };
            out[column * 4 + 0] = channel(image->blue_mask);
            out[column * 4 + 1] = channel(image->green_mask);
            out[column * 4 + 2] = channel(image->red_mask);
            out[column * 4 + 3] = 0;
        }
    }
    return grab;
}

// Nothing when the server cannot share memory with us (another host, no extension); the error of a grab that
// the server refused.
std::optional<std::expected<RootGrab, std::string>> grab_shared(Display* display, Window root, int x, int y,
                                                                unsigned width, unsigned height)
{
    if (!XShmQueryExtension(display))
        return std::nullopt;
    int const screen = DefaultScreen(display);
    XShmSegmentInfo segment{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen),
                                    static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr, &segment,
                                    width, height);
    if (!image)
        return std::nullopt;
    std::size_t const bytes = static_cast<std::size_t>(image->bytes_per_line) * height;
    segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment.shmid < 0) {
        XDestroyImage(image);
        return std::nullopt;
    }
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    std::optional<std::expected<RootGrab, std::string>> result;
    if (segment.shmaddr != reinterpret_cast<char*>(-1)) {
        bool const attached = XShmAttach(display, &segment) && !synced_error(display);
        if (attached) {
            bool const got = XShmGetImage(display, root, image, x, y, AllPlanes);
            if (auto error = synced_error(display))
                result = std::unexpected(*error);
            else if (got)
                result = copy_pixels(image);
            XShmDetach(display, &segment);
            XSync(display, False);
        }
        shmdt(segment.shmaddr);
    }
    shmctl(segment.shmid, IPC_RMID, nullptr);
    image->data = nullptr;
    XDestroyImage(image);
    return result;
}

} // namespace

std::expected<RootGrab, std::string> grab_root_area(_XDisplay* display, std::int32_t x, std::int32_t y,
                                                    std::int32_t width, std::int32_t height)
{
    if (width <= 0 || height <= 0)
        return std::unexpected("empty display area");
    (void)platform_x11::take_x_error();
    Window const root = DefaultRootWindow(display);
    auto const w = static_cast<unsigned>(width);
    auto const h = static_cast<unsigned>(height);
    if (auto shared = grab_shared(display, root, x, y, w, h))
        return std::move(*shared);
    std::fputs("[CUA-screenshot-win] shared-memory grab not available, using XGetImage\n", stderr);
    XImage* image = XGetImage(display, root, x, y, w, h, AllPlanes, ZPixmap);
    auto error = synced_error(display);
    if (!image)
        return std::unexpected(error.value_or("the server sent no image"));
    auto grab = copy_pixels(image);
    XDestroyImage(image);
    if (error)
        return std::unexpected(*error);
    return grab;
}

} // namespace cua_actions::x11
