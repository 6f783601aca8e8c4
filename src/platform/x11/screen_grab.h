// Copies of screen pixels: part of the root window, through a shared-memory segment when the server offers one,
// else by a plain image request; or part of any drawable (a window, a pixmap) by an image request. Pixels are
// blue, green, red and one unused byte, rows top to bottom without padding.
// Blocking; the thread that owns the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct _XDisplay;

namespace platform_x11 {

struct RootGrab {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bgrx = {};
    // Whether the pixels came through shared memory (the fast path).
    bool shared_memory = false;
};

// A grab whose pixels stay where the server put them: in the shared-memory segment when there was one (no copy),
// else in memory of its own. The server is done with the segment once the grab is made, so the frame outlives the
// connection. Move-only.
class RootFrame {
public:
    RootFrame(RootFrame&& other) noexcept;
    RootFrame& operator=(RootFrame&& other) noexcept;
    RootFrame(RootFrame const&) = delete;
    RootFrame& operator=(RootFrame const&) = delete;
    ~RootFrame();

    [[nodiscard]] std::int32_t width() const { return m_width; }
    [[nodiscard]] std::int32_t height() const { return m_height; }
    // Blue, green, red and one unused byte per pixel, rows top to bottom without padding.
    [[nodiscard]] std::span<std::uint8_t const> bgrx() const { return m_pixels; }
    // Whether the pixels came through shared memory (the fast path).
    [[nodiscard]] bool shared_memory() const { return m_shared; }

private:
    friend std::expected<RootFrame, std::string> grab_root_frame(_XDisplay*, std::int32_t, std::int32_t, std::int32_t,
                                                                 std::int32_t);
    RootFrame() = default;
    void release();

    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
    std::span<std::uint8_t const> m_pixels;
    bool m_shared = false;
    void* m_segment = nullptr; // attached here, already marked for removal
    std::vector<std::uint8_t> m_owned;
};

// The error is the X error text of a failed request.
[[nodiscard]] std::expected<RootFrame, std::string> grab_root_frame(_XDisplay* display, std::int32_t x, std::int32_t y,
                                                                    std::int32_t width, std::int32_t height);
// The same grab copied out.
[[nodiscard]] std::expected<RootGrab, std::string> grab_root_area(_XDisplay* display, std::int32_t x, std::int32_t y,
                                                                  std::int32_t width, std::int32_t height);
// The visual's channel masks, which an image of a pixmap does not carry.
struct ChannelMasks {
    unsigned long red = 0;
    unsigned long green = 0;
    unsigned long blue = 0;
};
[[nodiscard]] std::expected<RootGrab, std::string> grab_drawable_area(_XDisplay* display, unsigned long drawable,
                                                                      std::int32_t x, std::int32_t y,
                                                                      std::int32_t width, std::int32_t height,
                                                                      std::optional<ChannelMasks> masks = {});

// The same pixels as red, green, blue and an opaque alpha.
[[nodiscard]] std::vector<std::uint8_t> rgba_from_bgrx(std::span<std::uint8_t const> bgrx);

} // namespace platform_x11
