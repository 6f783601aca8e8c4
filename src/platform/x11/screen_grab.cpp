#include "platform/x11/screen_grab.h"

#include "platform/x11/display_connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <optional>

namespace platform_x11 {

namespace {

// The X error of the requests so far, after waiting for them.
std::optional<std::string> synced_error(Display* display)
{
    XSync(display, False);
    return take_x_error();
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
    RootGrab grab{image->width, image->height, {}, false};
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

std::expected<RootGrab, std::string> grab_drawable_area(_XDisplay* display, unsigned long drawable, std::int32_t x,
                                                        std::int32_t y, std::int32_t width, std::int32_t height,
                                                        std::optional<ChannelMasks> masks)
{
    if (width <= 0 || height <= 0)
        return std::unexpected("empty display area");
    (void)take_x_error();
    XImage* image = XGetImage(display, drawable, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    auto error = synced_error(display);
    if (!image)
        return std::unexpected(error.value_or("the server sent no image"));
    // NB: An image of a pixmap comes without channel masks; only the window it belongs to knows its visual.
    if (masks && image->red_mask == 0 && image->green_mask == 0 && image->blue_mask == 0) {
        image->red_mask = masks->red;
        image->green_mask = masks->green;
        image->blue_mask = masks->blue;
    }
    auto grab = copy_pixels(image);
    XDestroyImage(image);
    if (error)
        return std::unexpected(*error);
    return grab;
}

std::expected<RootGrab, std::string> grab_root_area(_XDisplay* display, std::int32_t x, std::int32_t y,
                                                    std::int32_t width, std::int32_t height)
{
    if (width <= 0 || height <= 0)
        return std::unexpected("empty display area");
    (void)take_x_error();
    Window const root = DefaultRootWindow(display);
    if (auto shared = grab_shared(display, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height))) {
        if (*shared)
            (*shared)->shared_memory = true;
        return std::move(*shared);
    }
    return grab_drawable_area(display, root, x, y, width, height);
}

std::vector<std::uint8_t> rgba_from_bgrx(std::span<std::uint8_t const> bgrx)
{
    std::vector<std::uint8_t> rgba(bgrx.size() / 4 * 4);
    for (std::size_t i = 0; i + 3 < bgrx.size(); i += 4) {
        rgba[i + 0] = bgrx[i + 2];
        rgba[i + 1] = bgrx[i + 1];
        rgba[i + 2] = bgrx[i + 0];
        rgba[i + 3] = 255;
    }
    return rgba;
}

} // namespace platform_x11
