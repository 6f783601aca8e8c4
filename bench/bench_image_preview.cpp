// A large attached image previewed as the page waits for it, next to the shell's way to the same data URL: a
// generated 20 MiB PNG (row `preview.png_20mib`), passed through byte for byte, and a generated 20 MiB uncompressed
// TIFF (row `preview.tiff_20mib`), decoded, shrunk to 256 px and encoded as PNG, each written untimed and read
// through the real kelvo-invoke (read_image_data_url as a request line, the folder granted first, timed until its
// answer line is read back) and in turn by
//   - `base64 -w0` of the PNG, its output read by the bench to its end as kelvo-invoke's answer is read (through
//     a pipe as large, into room kept from run to run): 26 MiB through a pipe cost this machine about as long as
//     the encoding itself, so a peer writing to /dev/null left that instrument's cost on one side only;
//   - `gdk-pixbuf-thumbnailer -s 256` of the TIFF, then `base64 -w0` of its thumbnail (a few KiB) to /dev/null.
// Both sides are warmed, then run in turn; the row is the median of the pairs' ratios (targets: at most 2 and 1.5:
// the PNG's 26 MiB through two pipes moved at different speeds from run to run, 0.88x to 1.47x).
// The first PNG preview runs alone before the pairs: kelvo-invoke's peak resident memory past what it held before
// it, over its answer's size, is the row `preview.png_20mib.memory` (target: at most 2.5), a preview in a fresh
// process. (Later previews may run on other threads of the pool, whose own malloc arenas then keep their room.)
// Usage: bench_image_preview [pairs]   (bench_report::take_pairs decides without it; needs node, base64 and
// gdk-pixbuf-thumbnailer on PATH)
#include "attachments/png_encode.h"
#include "attachments/rgba_image.h"
#include "bench_invoke.h"
#include "bench_package_fixture.h"
#include "bench_report.h"
#include "fake_gateway_path.h"
#include "support/base64.h"
#include "support/json.h"

#include <tiffio.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_report::Better;


// Noise a PNG cannot shrink, so 2,300 x 2,200 RGBA pixels make a file of about 19.3 MiB.
bool write_png(fs::path const& path)
{
    attachments::RgbaImage image { .width = 2300, .height = 2200 };
    image.pixels.resize(std::size_t(image.width) * image.height * 4);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (auto& byte : image.pixels) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<std::uint8_t>(state);
    }
    auto png = attachments::encode_rgba_png(image);
    return png && bench_package::write_file(path, *png);
}

// 2,560 x 2,700 RGB pixels, uncompressed: about 19.8 MiB, a scanned page's gradient with grain.
bool write_tiff(fs::path const& path)
{
    constexpr std::uint32_t WIDTH = 2560;
    constexpr std::uint32_t HEIGHT = 2700;
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff)
        return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, WIDTH);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, HEIGHT);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 64);
    std::vector<std::uint8_t> row(WIDTH * 3);
    std::uint32_t grain = 12345;
    bool written = true;
    for (std::uint32_t y = 0; y < HEIGHT && written; ++y) {
        for (std::uint32_t x = 0; x < WIDTH; ++x) {
            grain = grain * 1103515245 + 12345;
            auto const noise = static_cast<int>((grain >> 16) % 24);
            row[x * 3] = static_cast<std::uint8_t>((x * 255 / WIDTH + noise) % 256);
            row[x * 3 + 1] = static_cast<std::uint8_t>((y * 255 / HEIGHT + noise) % 256);
            row[x * 3 + 2] = static_cast<std::uint8_t>(((x + y) * 127 / (WIDTH + HEIGHT) + noise) % 256);
        }
        written = TIFFWriteScanline(tiff, row.data(), y, 0) == 1;
    }
    TIFFClose(tiff);
    return written;
}

// Seconds until the answer, and its size; negative when the answer was no data URL.
double preview_once(bench_invoke::Session& session, std::string const& request, std::size_t& answer_bytes)
{
    auto const start = Clock::now();
    auto const id = session.send(request);
    auto const answer = id ? session.answer(*id) : std::nullopt;
    double const seconds = bench_report::seconds_since(start);
    if (!answer || !bench_invoke::is_ok_answer(*answer) || answer->find("\"data:image/png;base64,") == std::string_view::npos)
        return -1;
    answer_bytes = answer->size();
    return seconds;
}

// `base64 -w0` of the PNG, its output read to its end as the bench reads kelvo-invoke's answer: through a pipe of
// the same size, into room kept from run to run. Seconds, or negative when it failed or wrote other than
// `expected` bytes.
double piped_base64_once(fs::path const& png, std::size_t expected, std::vector<char>& room)
{
    static std::string const BASE64 = bench_invoke::program_on_path("base64", "/usr/bin/base64");
    auto const start = Clock::now();
    auto piped = bench_invoke::spawn_piped(BASE64, {"-w0", png.string()}, {});
    if (!piped)
        return -1;
    auto const& output = piped->output;
    (void)::fcntl(output.fd(), F_SETPIPE_SZ, bench_invoke::PIPE_BYTES);
    std::size_t got = 0;
    for (;;) {
        if (got == room.size())
            return -1;
        auto read = platform_process::read_some(output, std::span<char>(room.data() + got, room.size() - got));
        if (!read)
            return -1;
        if (!read->would_block && read->bytes == 0)
            break;
        got += read->bytes;
        platform_process::WaitItem const item{.fd = output.fd(), .write = false};
        if (read->would_block
            && !platform_process::wait_ready(std::span(&item, 1), std::chrono::minutes(1)).value_or(std::vector<bool>{false})[0])
            return -1;
    }
    auto const status = piped->child.wait_for(std::chrono::minutes(1));
    double const seconds = bench_report::seconds_since(start);
    bool const ok = status && *status && **status == platform_process::ExitStatus{.code = 0};
    return ok && got == expected ? seconds : -1;
}

struct Row {
    char const* id;
    char const* peer_name;
    double target;
    std::string request;
    std::function<double()> peer;
};

// One row, both sides in turn; the answer's size, unless a side failed.
std::optional<std::size_t> bench_row(bench_invoke::Session& session, Row const& row, bench_report::PairPlan const& plan)
{
    bench_report::PairedRounds kept;
    std::size_t answer_bytes = 0;
    char const* failure = nullptr;
    bench_report::take_pairs(plan, { &kept }, [&](int round) {
        double const mine = preview_once(session, row.request, answer_bytes);
        double const peer = row.peer();
        failure = mine < 0 ? "the answer was no data URL" : peer < 0 ? "the peer failed" : nullptr;
        kept.add(round, mine, peer);
        return !failure;
    });
    if (failure) {
        bench_report::missed(row.id, row.peer_name, Better::Lower, row.target, failure);
        return std::nullopt;
    }
    std::printf("%s: kelvo-invoke %.1f ms, peer %.1f ms (answer %.1f MiB, medians of %zu pairs)\n", row.id,
        kept.our_median() * 1000, kept.peer_median() * 1000, static_cast<double>(answer_bytes) / (1 << 20),
        kept.pairs());
    bench_report::row(row.id, row.peer_name, kept, Better::Lower, row.target);
    return answer_bytes;
}

} // namespace

int main(int argc, char** argv)
{
    auto const plan = bench_report::plan_from_arguments(argc, argv);
    auto const folder = bench_report::work_folder("image_preview");
    auto finish = [&](int code) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return code;
    };
    auto const images = folder / "images";
    fs::create_directories(images);
    auto const png = images / "photo.png";
    auto const tiff = images / "scan.tiff";
    // NB: Room for the largest file a preview takes, touched once, as kelvo-invoke's answer room is kept.
    std::vector<char> peer_room(bench_invoke::PIPE_BYTES + (28u << 20), 1);
    Row const png_row { "preview.png_20mib", "base64 -w0, read through a pipe", 2,
        Json { { "cmd", "read_image_data_url" }, { "args", { { "path", png.string() } } } }.dump(),
        [&] { return piped_base64_once(png, base64::encoded_size(fs::file_size(png)), peer_room); } };
    Row const tiff_row { "preview.tiff_20mib", "gdk-pixbuf-thumbnailer -s 256 + base64 -w0", 1.5,
        Json { { "cmd", "read_image_data_url" }, { "args", { { "path", tiff.string() }, { "maxImageEdge", 256 } } } }
            .dump(),
        [command = "gdk-pixbuf-thumbnailer -s 256 " + bench_package::quoted(tiff) + " "
             + bench_package::quoted(folder / "thumb.png") + " && base64 -w0 " + bench_package::quoted(folder / "thumb.png")
             + " > /dev/null"] { return bench_package::timed_command(command); } };
    constexpr char const* MEMORY_ID = "preview.png_20mib.memory";
    constexpr char const* MEMORY_PEER = "the answer's size";
    constexpr double MEMORY_TARGET = 2.5;
    auto session = bench_invoke::Session::start({ { "HOME", folder.string() },
        { "KELVO_GATEWAY_STDIO_PATH", bench_gateway::FAKE_GATEWAY.string() }, { "KELVO_NODE_BINARY", bench_invoke::node_binary() },
        { "XDG_CACHE_HOME", (folder / "cache").string() } });
    auto const granted = session && write_png(png) && write_tiff(tiff)
        ? session->send(Json { { "cmd", "renderer_fs_allow_paths" },
              { "args", { { "items", { { { "path", images.string() }, { "recursive", true } } } } } } }
                  .dump())
        : std::nullopt;
    auto const grant_answer = granted ? session->answer(*granted) : std::nullopt;
    if (!grant_answer || !bench_invoke::is_ok_answer(*grant_answer)) {
        for (auto const* row : { &png_row, &tiff_row })
            bench_report::missed(row->id, row->peer_name, Better::Lower, row->target, "no images or no grant");
        bench_report::missed(MEMORY_ID, MEMORY_PEER, Better::Lower, MEMORY_TARGET, "no images or no grant");
        return finish(1);
    }
    bench_package::settle_file_system(folder);
    std::size_t const before_kib = session->resident_kib();
    std::size_t answer_bytes = 0;
    if (preview_once(*session, png_row.request, answer_bytes) < 0) {
        bench_report::missed(MEMORY_ID, MEMORY_PEER, Better::Lower, MEMORY_TARGET, "no answer");
    } else {
        std::size_t const peak_kib = session->peak_resident_kib();
        double const growth = static_cast<double>(peak_kib > before_kib ? peak_kib - before_kib : 0) * 1024;
        std::printf("kelvo-invoke resident memory: %.1f MiB before its first preview, %.1f MiB at its peak (%.1f MiB "
                    "more, answer %.1f MiB)\n", before_kib / 1024.0, peak_kib / 1024.0, growth / (1 << 20),
            static_cast<double>(answer_bytes) / (1 << 20));
        bench_report::row(MEMORY_ID, MEMORY_PEER, growth / static_cast<double>(answer_bytes), 0, Better::Lower,
            MEMORY_TARGET, 1);
    }
    (void)bench_row(*session, png_row, plan);
    (void)bench_row(*session, tiff_row, plan);
    (void)session->finish();
    return finish(0);
}
