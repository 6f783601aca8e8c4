#include "platform/x11/screen_grab.h"

#include "platform/x11/display_connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <optional>
#include <utility>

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

// Thirty-two bits per pixel, blue in the low byte and rows without padding: the layout callers are given.
bool plain_layout(XImage const* image)
{
    return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
           image->green_mask == 0xff00 && image->blue_mask == 0xff &&
           image->bytes_per_line == image->width * 4;
}

// The common layout is copied whole; anything else goes through the masks pixel by pixel.
RootGrab copy_pixels(XImage* image)
{
    RootGrab grab{image->width, image->height, {}, false};
    std::size_t const row_bytes = static_cast<std::size_t>(image->width) * 4;
    if (plain_layout(image)) {
        auto const* first = reinterpret_cast<std::uint8_t const*>(image->data);
        grab.bgrx.assign(first, first + row_bytes * static_cast<std::size_t>(image->height));
        return grab;
    }
    grab.bgrx.resize(row_bytes * static_cast<std::size_t>(image->height));
    for (int row = 0; row < image->height; ++row) {
        std::uint8_t* out = grab.bgrx.data() + static_cast<std::size_t>(row) * row_bytes;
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
// the server refused. A frame in the common layout keeps the segment, so its pixels are never copied.
std::optional<std::expected<RootFrame, std::string>> grab_shared(Display* display, Window root, int x, int y,
                                                                 unsigned width, unsigned height,
                                                                 RootFrame (*make_frame)(XImage*, char*))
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
    std::optional<std::expected<RootFrame, std::string>> result;
    char* kept = nullptr;
    if (segment.shmaddr != reinterpret_cast<char*>(-1)) {
        bool const attached = XShmAttach(display, &segment) && !synced_error(display);
        if (attached) {
            bool const got = XShmGetImage(display, root, image, x, y, AllPlanes);
            auto error = synced_error(display);
            XShmDetach(display, &segment);
            XSync(display, False);
            if (error) {
                result = std::unexpected(*error);
            } else if (got) {
                result = make_frame(image, segment.shmaddr);
                auto const pixels = (*result)->bgrx();
                if (!pixels.empty() && pixels.data() == reinterpret_cast<std::uint8_t const*>(segment.shmaddr))
                    kept = segment.shmaddr;
            }
        }
        if (!kept)
            shmdt(segment.shmaddr);
    }
    // NB: The server has let go of the segment; marked for removal, it goes with our last detach, even a crash's.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    image->data = nullptr;
    XDestroyImage(image);
    return result;
}

} // namespace

RootFrame::RootFrame(RootFrame&& other) noexcept { *this = std::move(other); }

RootFrame& RootFrame::operator=(RootFrame&& other) noexcept
{
    if (this == &other)
        return *this;
    release();
    m_width = std::exchange(other.m_width, 0);
    m_height = std::exchange(other.m_height, 0);
    m_pixels = std::exchange(other.m_pixels, {});
    m_shared = std::exchange(other.m_shared, false);
    m_segment = std::exchange(other.m_segment, nullptr);
    m_owned = std::move(other.m_owned); // the buffer moves with it, so m_pixels still points into it
    other.m_owned.clear();
    return *this;
}

RootFrame::~RootFrame() { release(); }

void RootFrame::release()
{
    if (m_segment)
        shmdt(m_segment);
    m_segment = nullptr;
    m_pixels = {};
    m_owned.clear();
}

std::expected<RootFrame, std::string> grab_root_frame(_XDisplay* display, std::int32_t x, std::int32_t y,
                                                      std::int32_t width, std::int32_t height)
{
    if (width <= 0 || height <= 0)
        return std::unexpected("empty display area");
    (void)take_x_error();
    Window const root = DefaultRootWindow(display);
    auto const make_frame = [](XImage* image, char* segment) {
        RootFrame frame;
        frame.m_width = image->width;
        frame.m_height = image->height;
        frame.m_shared = true;
        if (plain_layout(image)) {
            frame.m_segment = segment;
            frame.m_pixels = {reinterpret_cast<std::uint8_t const*>(segment),
                              static_cast<std::size_t>(image->width) * 4 * static_cast<std::size_t>(image->height)};
        } else {
            frame.m_owned = copy_pixels(image).bgrx;
            frame.m_pixels = frame.m_owned;
        }
        return frame;
    };
    if (auto shared = grab_shared(display, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  make_frame))
        return std::move(*shared);
    auto grab = grab_drawable_area(display, root, x, y, width, height);
    if (!grab)
        return std::unexpected(std::move(grab.error()));
    RootFrame frame;
    frame.m_width = grab->width;
    frame.m_height = grab->height;
    frame.m_owned = std::move(grab->bgrx);
    frame.m_pixels = frame.m_owned;
    return frame;
}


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
    auto frame = grab_root_frame(display, x, y, width, height);
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    auto const pixels = frame->bgrx();
    return RootGrab{frame->width(), frame->height(), {pixels.begin(), pixels.end()}, frame->shared_memory()};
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
