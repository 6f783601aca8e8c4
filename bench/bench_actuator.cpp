// Times the real `actuator` process for a click, typing ten characters, a key combination and a full-screen
// screenshot, each next to a peer on the same X server: xdotool with the same pauses, and for the screenshot a
// floor process that does only the XShm grab and the PNG encoding. The root window shows a detailed picture
// (gradients, strokes, noise) so the screenshot is encoded as a real desktop would be. A row gets a ratio only
// when the actuator answered "ok":true (for the screenshot, with a PNG of the screen's size) and the peer ran.
// Both sides are run once before timing, then in turn (bench_report::take_pairs); the ratio is the median of the
// pairs' ratios.
// Run under an X server: xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench_actuator [pairs]
#include "bench_report.h"

#include "support/base64.h"
#include "support/json.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <png.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double ms = 0;
    int status = -1;
    std::string output;
};

std::string read_back(int fd)
{
    std::string text;
    char buffer[1 << 16];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// Runs the program with `input` on standard input and its output into memory; the wall time in milliseconds
// covers the start to the end of the process.
Run timed_run(std::vector<std::string> const& argv, std::string const& input)
{
    int in_pipe[2];
    if (::pipe(in_pipe) != 0)
        std::exit(1);
    int const out = ::memfd_create("bench-actuator-output", MFD_CLOEXEC);
    if (out < 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    auto const started = Clock::now();
    pid_t child = 0;
    Run run;
    if (posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        ::close(out);
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    (void)!::write(in_pipe[1], input.data(), input.size());
    ::close(in_pipe[1]);
    ::waitpid(child, &run.status, 0);
    run.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    run.output = read_back(out);
    ::close(out);
    return run;
}

void append_png(png_structp png, png_bytep data, png_size_t length)
{
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char const*>(data), length);
}

// The least a screenshot process must do: grab the screen through shared memory and encode it as PNG.
int floor_process()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    int const screen = DefaultScreen(display);
    unsigned const width = static_cast<unsigned>(DisplayWidth(display, screen));
    unsigned const height = static_cast<unsigned>(DisplayHeight(display, screen));
    XShmSegmentInfo segment{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                    ZPixmap, nullptr, &segment, width, height);
    segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    XShmAttach(display, &segment);
    XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        auto const* pixel = reinterpret_cast<std::uint8_t const*>(image->data) + i * 4;
        rgba[i * 4] = pixel[2];
        rgba[i * 4 + 1] = pixel[1];
        rgba[i * 4 + 2] = pixel[0];
        rgba[i * 4 + 3] = 255;
    }
    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &bytes, append_png, nullptr);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_write_info(png, info);
    for (unsigned row = 0; row < height; ++row)
        png_write_row(png, rgba.data() + static_cast<std::size_t>(row) * width * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    XShmDetach(display, &segment);
    shmdt(segment.shmaddr);
    shmctl(segment.shmid, IPC_RMID, nullptr);
    XCloseDisplay(display);
    return bytes.empty() ? 1 : 0;
}

// A small deterministic noise source, so every run paints the same picture.
std::uint32_t next_noise(std::uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Paints the root window with what a desktop shows more than a flat colour: two crossing gradients, a grain of
// noise, soft bands and a few hundred strokes of many colours. The pixmap lives as long as `display` is open.
bool paint_detailed_root(Display* display)
{
    int const screen = DefaultScreen(display);
    int const width = DisplayWidth(display, screen);
    int const height = DisplayHeight(display, screen);
    unsigned const depth = static_cast<unsigned>(DefaultDepth(display, screen));
    Window const root = DefaultRootWindow(display);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), depth, ZPixmap, 0, nullptr,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (!image || image->bits_per_pixel != 32)
        return false;
    image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * height));
    std::uint32_t state = 0x2545F491u;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(image->data + static_cast<std::size_t>(y) * image->bytes_per_line);
        for (int x = 0; x < width; ++x) {
            int const grain = static_cast<int>(next_noise(state) & 15) - 8;
            int const band = ((x + y) / 37) % 2 == 0 ? 10 : -10;
            auto const channel = [&](int value) { return static_cast<std::uint32_t>(std::clamp(value + grain + band, 0, 255)); };
            std::uint32_t const red = channel(x * 255 / width);
            std::uint32_t const green = channel(y * 255 / height);
            std::uint32_t const blue = channel(255 - (x + y) * 255 / (width + height));
            row[x] = (red << 16) | (green << 8) | blue;
        }
    }
    Pixmap pixmap = XCreatePixmap(display, root, static_cast<unsigned>(width), static_cast<unsigned>(height), depth);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XDestroyImage(image);
    for (int stroke = 0; stroke < 400; ++stroke) {
        XSetForeground(display, gc, next_noise(state) & 0xffffff);
        XSetLineAttributes(display, gc, 1 + next_noise(state) % 6, LineSolid, CapRound, JoinRound);
        int const x = static_cast<int>(next_noise(state) % static_cast<unsigned>(width));
        int const y = static_cast<int>(next_noise(state) % static_cast<unsigned>(height));
        int const dx = static_cast<int>(next_noise(state) % 401) - 200;
        int const dy = static_cast<int>(next_noise(state) % 401) - 200;
        if (stroke % 3 == 0)
            XDrawArc(display, pixmap, gc, x, y, static_cast<unsigned>(std::abs(dx) + 8), static_cast<unsigned>(std::abs(dy) + 8), 0, 360 * 64);
        else
            XDrawLine(display, pixmap, gc, x, y, x + dx, y + dy);
    }
    XFreeGC(display, gc);
    XSetWindowBackgroundPixmap(display, root, pixmap);
    XClearWindow(display, root);
    XFreePixmap(display, pixmap);
    XSync(display, False);
    return true;
}

// Width and height of the PNG in a data URL; nothing when it is not one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string const& url)
{
    constexpr std::string_view PREFIX = "data:image/png;base64,";
    if (!url.starts_with(PREFIX))
        return std::nullopt;
    // The signature and the image header chunk fit in the first 32 bytes.
    auto head = base64::decode(std::string_view(url).substr(PREFIX.size(), 44));
    if (!head || head->size() < 24 || head->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || head->compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    auto const be32 = [&](std::size_t at) {
        auto const* bytes = reinterpret_cast<unsigned char const*>(head->data() + at);
        return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
    };
    return std::pair{be32(16), be32(20)};
}

// Why the actuator's answer does not count; nothing when it does.
// `screen`: the size a screenshot must have; zero for the other actions.
std::optional<std::string> answer_fault(Run const& run, std::pair<std::uint32_t, std::uint32_t> screen)
{
    if (run.status < 0)
        return "actuator did not start";
    auto const answer = Json::parse(run.output, nullptr, false);
    if (answer.is_discarded() || !answer.is_object())
        return "actuator answer is not JSON";
    if (answer.value("ok", false) != true)
        return "actuator answered: " + answer.value("error", std::string("not ok"));
    if (screen.first == 0)
        return std::nullopt;
    auto const* image = answer.contains("data") ? &answer["data"] : nullptr;
    if (!image || !image->contains("image") || !(*image)["image"].is_string())
        return "screenshot without an image";
    auto const size = png_size((*image)["image"].get<std::string>());
    if (!size)
        return "screenshot image is not a PNG";
    if (*size != screen)
        return "screenshot is " + std::to_string(size->first) + "x" + std::to_string(size->second) + ", not the screen's size";
    return std::nullopt;
}

struct Case {
    char const* id;
    char const* peer_name;
    double target;
    std::string request;
    std::vector<std::string> peer;
    bool screenshot = false;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--floor")
        return floor_process();
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_actuator needs an X display (run it under xvfb-run)\n");
        return 1;
    }
    auto const plan = bench_report::plan_from_arguments(argc, argv, {}, 3);
    // The actuator logs each action under HOME: a folder of the benchmark's own, for both sides alike.
    auto const home = bench_report::work_folder("actuator");
    ::setenv("HOME", home.c_str(), 1);
    Display* painter = XOpenDisplay(nullptr);
    if (!painter || !paint_detailed_root(painter)) {
        std::fprintf(stderr, "cannot paint the root window\n");
        return 1;
    }
    int const screen = DefaultScreen(painter);
    std::pair const screen_size{static_cast<std::uint32_t>(DisplayWidth(painter, screen)),
                                static_cast<std::uint32_t>(DisplayHeight(painter, screen))};
    // The benchmark lives in build/bench/, the program in build/.
    std::filesystem::path const self = std::filesystem::read_symlink("/proc/self/exe");
    std::string const actuator = (self.parent_path().parent_path() / "actuator").string();
    std::vector<Case> const cases = {
        {"actuator.click", "xdotool mousemove+mousedown+mouseup", 1.0,
         R"({"action":"click","params":{"position":[500,500]}})",
         {"xdotool", "mousemove", "960", "540", "sleep", "0.05", "mousedown", "1", "sleep", "0.05", "mouseup", "1",
          "sleep", "0.1"}},
        {"actuator.type", "xdotool type", 1.0, R"({"action":"type","params":{"text":"abcdefghij"}})",
         // "type" takes every later word as text, so the closing pause comes first.
         {"xdotool", "sleep", "0.06", "type", "--delay", "0", "abcdefghij"}},
        {"actuator.keys", "xdotool keydown/keyup --delay 0", 1.0,
         R"({"action":"press_combination","params":{"key1":"ctrl","key2":"c"}})",
         // Without --delay 0 each key command would add xdotool's own 12 ms pause to the same four pauses.
         {"xdotool", "keydown", "--delay", "0", "ctrl", "sleep", "0.02", "keydown", "--delay", "0", "c", "sleep", "0.05",
          "keyup", "--delay", "0", "c", "sleep", "0.02", "keyup", "--delay", "0", "ctrl"}},
        {"actuator.screenshot", "XShm grab + libpng", 1.2, R"({"action":"screenshot"})", {self.string(), "--floor"},
         true},
    };
    std::printf("%-20s %12s %12s %8s %6s\n", "row", "actuator ms", "peer ms", "ratio", "pairs");
    for (auto const& item : cases) {
        auto const request = item.request + "\n";
        auto const expected_size = item.screenshot ? screen_size : std::pair<std::uint32_t, std::uint32_t>{0, 0};
        // The warming round fills the page cache and the server's glyphs and keymaps.
        std::optional<std::string> fault;
        bench_report::PairedRounds kept;
        bench_report::take_pairs(plan, {&kept}, [&](int round) {
            auto const mine = timed_run({actuator}, request);
            fault = answer_fault(mine, expected_size);
            auto const peer = timed_run(item.peer, "");
            if (!fault && peer.status != 0)
                fault = "the peer failed";
            kept.add(round, mine.ms, peer.ms);
            return !fault;
        });
        if (fault) {
            bench_report::missed(item.id, item.peer_name, bench_report::Better::Lower, item.target, *fault);
            continue;
        }
        std::printf("%-20s %12.1f %12.1f %8.2f %6zu\n", item.id, kept.our_median(), kept.peer_median(), kept.ratio(),
            kept.pairs());
        bench_report::row(item.id, item.peer_name, kept, bench_report::Better::Lower, item.target);
    }
    XCloseDisplay(painter);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
