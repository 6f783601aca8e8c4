// Finishing a capture: the crop of the selection out of the raw pixels, the encoding under 2 MiB (PNG, then
// JPEG from quality 88 down to 32, then 0.85 downscales), the saved attachment file and its discard.
#pragma once

#include "attachments/rgba_image.h"
#include "platform/screenshot_capture/capture_state.h"
#include "support/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace shell {
class AppHandle;
}

namespace screenshot_capture {

struct ScreenshotSelection {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

enum class FinishAction { Copy, Confirm };

struct EncodedCapture {
    std::string bytes = {};
    attachments::RgbaImage image = {};
    std::string extension = {};
    std::string mime_type = {};
};

// The bounds of the size ladder; tests lower the size limit to walk it with small images.
struct EncodeLimits {
    std::size_t max_bytes = 2'097'152;
    std::uint32_t min_width = 320;
    std::uint32_t min_height = 200;
};

// The pixel rectangle of the source that the selection covers (preview pixels scaled to source pixels, the
// selection normalised and clamped); width or height below 2 is the error the user reads.
struct CropRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(CropRect const&) const = default;
};
[[nodiscard]] std::expected<CropRect, std::string> crop_rect(ActiveCapture const& capture,
                                                             ScreenshotSelection const& selection);

// Blocking: reads the raw file.
[[nodiscard]] std::expected<EncodedCapture, std::string>
encode_capture(ActiveCapture const& capture, ScreenshotSelection const& selection, EncodeLimits const& limits = {});

// <app home>/attachments/screenshots (not created).
[[nodiscard]] std::expected<std::filesystem::path, std::string> output_dir();
struct WrittenOutput {
    std::filesystem::path path = {};
    std::uint64_t size = 0;
};
[[nodiscard]] std::expected<WrittenOutput, std::string> write_output(EncodedCapture const& encoded);

// name, path, mimeType, sizeBytes, width, height in that order.
[[nodiscard]] OrderedJson attachment_result(WrittenOutput const& written, EncodedCapture const& encoded);

// Ends the session with a saved file ("confirm", answers its record) or a clipboard image ("copy", null).
[[nodiscard]] std::expected<OrderedJson, std::string>
finish_screenshot_capture(shell::AppHandle& app, ScreenshotCaptureManager& manager,
                          ScreenshotSelection const& selection, FinishAction action,
                          std::optional<std::string> const& monitor_id, EncodeLimits const& limits = {});

// Deletes a file that lies directly in the output folder; anything else is refused.
[[nodiscard]] std::expected<void, std::string> discard_screenshot_attachment(std::string const& path);

} // namespace screenshot_capture
