/*
 * Turns a stored capture and a selection into the final screenshot, delivered as an attachment
 * file or on the clipboard. finish_screenshot_capture holds the busy flag throughout: it looks up
 * the capture, has a worker crop and encode it within the size limit, delivers the result, and
 * only then deletes the scratch files and closes the session. An earlier failure therefore leaves
 * the captures in place for another try. discard_screenshot_attachment later removes a written
 * file, and only from the folder that write_output uses.
 */
#include "platform/screenshot_capture/finish_capture.h"

#include "attachments/png_encode.h"
#include "logging/app_home.h"
#include "platform/known_folders.h"
#include "file_system/file_system.h"
#include "platform/screenshot_capture/capture_files.h"
#include "platform/screenshot_capture/capture_store.h"
#include "platform/screenshot_capture/capture_trace.h"
#include "platform/screenshot_capture/image_codecs.h"
#include "platform/screenshot_capture/overlays.h"
#include "platform/screenshot_capture/capture_workers.h"
#include "shell/app_handle.h"
#include "file_system/atomic_file.h"
#include "support/str_cat.h"

#include <algorithm>
#include <sys/stat.h>
#include <cmath>
#include <limits>
#include <system_error>

namespace screenshot_capture {

// JPEG qualities in the order they are tried, best first, so the first one that fits is the best
// of these for the current image size.
static constexpr int JPEG_LADDER[] = {88, 80, 72, 64, 56, 48, 40, 32};

// Maps a selection in preview pixels to whole source pixels. With a source 3840 wide and a preview
// 1920 wide the scale is 2: x = 10.3 and width = 20.4 give edges 20.6 and 61.4, which widen to 20
// and 62, a crop 42 pixels wide.
std::expected<CropRect, std::string> crop_rect(ActiveCapture const& capture, ScreenshotSelection const& selection)
{
    std::uint32_t const w = capture.source_width;
    std::uint32_t const h = capture.source_height;
    // A window capture is used whole, so the selection is not looked at, not even for the minimum
    // size.
    if (capture.mode == CaptureMode::Window)
        return CropRect{.x = 0, .y = 0, .width = w, .height = h};
    // A preview size of 0 is replaced by 1 to keep the scale from dividing by zero.
    double const pw = capture.preview_width == 0 ? 1.0 : capture.preview_width;
    double const ph = capture.preview_height == 0 ? 1.0 : capture.preview_height;
    double const sx = w / pw;
    double const sy = h / ph;
    // The lower of the two ends becomes the left edge, so x = 300 with width = -100 covers 200 to
    // 300. A start left of the image is cut to 0.
    double const left = std::max(0.0, std::min(selection.x, selection.x + selection.width));
    double const right = std::max(selection.x, selection.x + selection.width);
    double const top = std::max(0.0, std::min(selection.y, selection.y + selection.height));
    double const bottom = std::max(selection.y, selection.y + selection.height);
    auto clamp_to = [](double value, std::uint32_t limit) {
        // Written as a negated test so that NaN also gives 0. Together with the limit test below,
        // it ensures that only values within range reach the cast, which would be undefined for
        // others.
        if (!(value > 0))
            return std::uint32_t{0};
        return value >= limit ? limit : static_cast<std::uint32_t>(value);
    };
    std::uint32_t const l = clamp_to(std::floor(left * sx), w);
    std::uint32_t const r = clamp_to(std::ceil(right * sx), w);
    std::uint32_t const t = clamp_to(std::floor(top * sy), h);
    std::uint32_t const b = clamp_to(std::ceil(bottom * sy), h);
    // The edges are unsigned, so a plain subtraction would wrap if r were below l. A selection
    // wholly to the right of the image has both edges clamped to w and ends up with width 0, which
    // the next test rejects.
    std::uint32_t const cw = r > l ? r - l : 0;
    std::uint32_t const ch = b > t ? b - t : 0;
    if (cw < 2 || ch < 2)
        return std::unexpected(std::string("Select an area before confirming the screenshot."));
    return CropRect{.x = l, .y = t, .width = cw, .height = ch};
}

// Copies the crop row by row into a tightly packed RGBA image. The caller must have checked that
// raw holds at least w * h * 4 bytes; only the rectangle is clamped here.
static attachments::RgbaImage copy_crop(std::string const& raw, std::uint32_t w, std::uint32_t h, CropRect crop)
{
    // The origin is clamped first, so that w - x and h - y cannot wrap below zero.
    std::uint32_t const x = std::min(crop.x, w);
    std::uint32_t const y = std::min(crop.y, h);
    std::uint32_t const cw = std::min(crop.width, w - x);
    std::uint32_t const ch = std::min(crop.height, h - y);
    attachments::RgbaImage image{.width = cw, .height = ch,
                                 .pixels = std::vector<std::uint8_t>(static_cast<std::size_t>(cw) * ch * 4)};
    for (std::uint32_t row = 0; row < ch; ++row) {
        // The row offset is computed in size_t to avoid 32-bit overflow. For w = 100, x = 10, y =
        // 2, the first row starts at (2 * 100 + 10) * 4 = 840 bytes.
        auto const* from = reinterpret_cast<std::uint8_t const*>(raw.data())
                           + ((static_cast<std::size_t>(y) + row) * w + x) * 4;
        std::copy_n(from, static_cast<std::size_t>(cw) * 4, image.pixels.data() + static_cast<std::size_t>(row) * cw * 4);
    }
    return image;
}

static std::uint32_t round_scaled(std::uint32_t value)
{
    return static_cast<std::uint32_t>(std::lround(value * 0.85));
}

std::expected<EncodedCapture, std::string> encode_capture(ActiveCapture const& capture,
                                                          ScreenshotSelection const& selection,
                                                          EncodeLimits const& limits)
{
    auto raw = read_whole_file(capture.raw_path);
    if (!raw)
        return std::unexpected("read screenshot source failed: " + raw.error());
    std::uint64_t const w = capture.source_width;
    std::uint64_t const h = capture.source_height;
    // The division tests for overflow before w * 4 * h is computed. A 1920 x 1080 source needs
    // 8294400 bytes; a shorter file is refused, since copy_crop would read past its end, while a
    // longer one is accepted.
    if (w != 0 && h != 0 && (w * 4 > std::numeric_limits<std::uint64_t>::max() / h || w * 4 * h > raw->size()))
        return std::unexpected(std::string("Screenshot source data is invalid."));
    auto crop = crop_rect(capture, selection);
    if (!crop)
        return std::unexpected(std::move(crop.error()));
    attachments::RgbaImage image = copy_crop(*raw, capture.source_width, capture.source_height, *crop);
    raw->clear();

    auto png = attachments::encode_rgba_png(image);
    if (!png)
        return std::unexpected("encode screenshot PNG failed: " + png.error());
    // PNG is lossless, so it wins whenever it fits; a size exactly at the limit still counts as
    // fitting.
    if (png->size() <= limits.max_bytes)
        return EncodedCapture{.bytes = std::move(*png), .image = std::move(image), .extension = "png",
                              .mime_type = "image/png"};
    // Each pass tries the whole quality ladder at the current size, then shrinks the image and
    // starts again at the best quality. The loop ends when a JPEG fits, an encoder fails, or the
    // next size would fall below the minimum.
    for (;;) {
        for (int quality : JPEG_LADDER) {
            auto jpeg = encode_jpeg(image.pixels, image.width, image.height, quality);
            if (!jpeg)
                return std::unexpected("encode screenshot JPEG failed: " + jpeg.error());
            if (jpeg->size() <= limits.max_bytes)
                return EncodedCapture{.bytes = std::move(*jpeg), .image = std::move(image), .extension = "jpg",
                                      .mime_type = "image/jpeg"};
        }
        std::uint32_t const nw = round_scaled(image.width);
        std::uint32_t const nh = round_scaled(image.height);
        if (nw < limits.min_width || nh < limits.min_height)
            return std::unexpected(std::string("Unable to compress the screenshot below 2 MB."));
        // Fit within nw x nh with the aspect ratio kept.
        double const ratio = std::min(static_cast<double>(nw) / image.width, static_cast<double>(nh) / image.height);
        // For 1001 x 500 the bounds are 851 x 425 and the smaller ratio is 0.85, which gives 851 x
        // 425. The lower bound of 1 keeps a very thin image from losing a side, and the min calls
        // below keep rounding from passing the bounds.
        auto const fw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(image.width * ratio)));
        auto const fh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(image.height * ratio)));
        image = resize_linear(image, std::min(fw, nw), std::min(fh, nh));
    }
}

std::expected<std::filesystem::path, std::string> output_dir()
{
    // The configured home comes first; the folder under the user's profile is used only when there
    // is none.
    std::optional<std::filesystem::path> home = logging::app_home_dir();
    if (!home) {
        auto profile = known_folders::profile_folder();
        if (!profile)
            return std::unexpected(std::string("unable to resolve Kelvo data directory"));
        home = *profile / ".kelvo";
    }
    return *home / "attachments" / "screenshots";
}

std::expected<WrittenOutput, std::string> write_output(EncodedCapture const& encoded)
{
    auto folder = output_dir();
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    // The screenshots sit in the program's own folder: private whatever the umask.
    if (auto made = file_system::make_directories_durable(*folder, S_IRWXU); !made)
        return std::unexpected("create screenshot output directory failed: " + made.error().message());
    std::uint64_t const ms = unix_millis();
    // The counter gives each call its own number, so two screenshots written in the same
    // millisecond by this process get different names.
    std::filesystem::path path =
        *folder / str_cat("screenshot-", ms, "-", capture_counter().fetch_add(1), ".", encoded.extension);
    if (auto written = atomic_file::write_file_atomically(path, std::string_view(encoded.bytes), atomic_file::PRIVATE_FILE_MODE); !written)
        return std::unexpected("write screenshot output failed: " + written.error().message());
    return WrittenOutput{.path = std::move(path), .size = encoded.bytes.size()};
}

OrderedJson attachment_result(WrittenOutput const& written, EncodedCapture const& encoded)
{
    std::string name = written.path.filename().string();
    OrderedJson out = OrderedJson::object();
    out["name"] = name.empty() ? std::string("screenshot.png") : name;
    out["path"] = written.path.string();
    out["mimeType"] = encoded.mime_type;
    out["sizeBytes"] = written.size;
    out["width"] = encoded.image.width;
    out["height"] = encoded.image.height;
    return out;
}

std::expected<OrderedJson, std::string> finish_screenshot_capture(shell::AppHandle& app,
                                                                  ScreenshotCaptureManager& manager,
                                                                  ScreenshotSelection const& selection,
                                                                  FinishAction action,
                                                                  std::optional<std::string> const& monitor_id,
                                                                  EncodeLimits const& limits)
{
    // The guard lives until the function returns, so every exit below, failed or not, clears the
    // flag.
    auto busy = acquire_busy(manager);
    if (!busy)
        return std::unexpected(std::move(busy.error()));
    // This is a copy of the stored capture, so it stays valid after the store is emptied below.
    auto capture = capture_for_monitor(manager, monitor_id);
    if (!capture)
        return std::unexpected(std::move(capture.error()));
    // The lambda borrows local variables, which works because run_worker waits for the worker's
    // answer before going on.
    auto encoded = run_worker(app.runtime(), "Screenshot encoding worker failed: ",
                              [&] { return encode_capture(*capture, selection, limits); });
    if (!encoded)
        return std::unexpected(std::move(encoded.error()));

    // Stays null for a copy. The clipboard receives the pixels of encoded->image, not the encoded
    // bytes: JPEG loss does not show there, but any shrinking done to meet the size limit does.
    OrderedJson result = nullptr;
    if (action == FinishAction::Confirm) {
        auto written = write_output(*encoded);
        if (!written)
            return std::unexpected(std::move(written.error()));
        result = attachment_result(*written, *encoded);
    } else if (auto copied = app.set_clipboard_image(encoded->image.pixels, encoded->image.width,
                                                     encoded->image.height);
               !copied) {
        return std::unexpected("Copy screenshot to clipboard failed: " + copied.error());
    }

    // Runs only after the file is written or the clipboard is set, because it deletes the raw
    // files a retry would need.
    if (auto cleaned = cleanup_all_captures(manager); !cleaned)
        return std::unexpected(std::move(cleaned.error()));
    unregister_escape_shortcut(app, manager);
    close_overlays(app);
    restore_main_window(app);
    // A confirm sends the attachment first and "settled" after it; a copy sends only "settled".
    if (action == FinishAction::Confirm)
        app.emit_event_to(MAIN_WINDOW, "screenshot:capture-completed", result);
    app.emit_event_to(MAIN_WINDOW, "screenshot:capture-settled", OrderedJson{{"reason", "completed"}});
    return result;
}

std::expected<void, std::string> discard_screenshot_attachment(std::string const& path)
{
    auto folder = output_dir();
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    std::error_code error;
    // Both paths are made canonical, which resolves symbolic links and "..", so the comparison
    // below is between real locations. Both must exist; a file already gone fails at this stage.
    std::filesystem::path const canonical_folder = std::filesystem::canonical(*folder, error);
    if (error)
        return std::unexpected("resolve screenshot output directory failed: " + error.message());
    std::filesystem::path const canonical_file = std::filesystem::canonical(path, error);
    if (error)
        return std::unexpected("resolve screenshot attachment failed: " + error.message());
    // Only direct children of the folder pass: "sub/a.png" inside it has another parent and is
    // refused, as is a link that leads elsewhere.
    if (!canonical_file.has_parent_path() || canonical_file.parent_path() != canonical_folder)
        return std::unexpected(std::string("refusing to discard a file outside the screenshot output directory"));
    // remove returns false without an error when the file vanished after the check above, hence
    // the separate text for that case.
    if (!std::filesystem::remove(canonical_file, error) || error)
        return std::unexpected("discard screenshot attachment failed: "
                               + (error ? error.message() : std::string("the file is gone")));
    return {};
}

} // namespace screenshot_capture
