// Times the real `actuator` process for a click, typing ten characters, a key combination and a full-screen
// screenshot, each next to a reference on the same X server: xdotool with the same pauses, and for the
// screenshot a floor process that does only the XShm grab and the PNG encoding. Prints medians and ratios.
// Run under an X server: xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench_actuator [runs]
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <png.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the program with `input` on standard input and its output discarded; the wall time in milliseconds.
double timed_run(std::vector<std::string> const& argv, std::string const& input)
{
    int in_pipe[2];
    if (::pipe(in_pipe) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    auto const started = Clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    (void)!::write(in_pipe[1], input.data(), input.size());
    ::close(in_pipe[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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

struct Case {
    char const* name;
    std::string request;
    std::vector<std::string> reference;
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
    int const runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 11;
    // A painted root, so the screenshot is encoded and not refused as a black frame; held open so the server
    // keeps it.
    Display* painter = XOpenDisplay(nullptr);
    if (!painter)
        return 1;
    XSetWindowBackground(painter, DefaultRootWindow(painter), 0x446688);
    XClearWindow(painter, DefaultRootWindow(painter));
    XSync(painter, False);
    // The benchmark lives in build/bench/, the program in build/.
    std::filesystem::path const self = std::filesystem::read_symlink("/proc/self/exe");
    std::string const actuator = (self.parent_path().parent_path() / "actuator").string();
    Case const cases[] = {
        {"click", R"({"action":"click","params":{"position":[500,500]}})",
         {"xdotool", "mousemove", "960", "540", "sleep", "0.05", "mousedown", "1", "sleep", "0.05", "mouseup", "1",
          "sleep", "0.1"}},
        {"type 10 chars", R"({"action":"type","params":{"text":"abcdefghij"}})",
         // "type" takes every later word as text, so the closing pause comes first.
         {"xdotool", "sleep", "0.06", "type", "--delay", "0", "abcdefghij"}},
        {"key combination", R"({"action":"press_combination","params":{"key1":"ctrl","key2":"c"}})",
         {"xdotool", "keydown", "ctrl", "sleep", "0.02", "keydown", "c", "sleep", "0.05", "keyup", "c", "sleep",
          "0.02", "keyup", "ctrl"}},
        {"screenshot", R"({"action":"screenshot"})", {self.string(), "--floor"}},
    };
    std::printf("%-16s %12s %12s %8s\n", "action", "actuator ms", "reference ms", "ratio");
    for (auto const& item : cases) {
        std::vector<double> ours;
        std::vector<double> theirs;
        for (int run = 0; run < runs; ++run) {
            ours.push_back(timed_run({actuator}, item.request + "\n"));
            theirs.push_back(timed_run(item.reference, ""));
        }
        double const a = median(ours);
        double const b = median(theirs);
        std::printf("%-16s %12.1f %12.1f %8.2f\n", item.name, a, b, a / b);
    }
    XCloseDisplay(painter);
    return 0;
}
