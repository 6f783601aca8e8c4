// A program the test keeps running beside it (openssl s_server, nginx): standard output and error go to one file,
// which the test can wait on; standard input is a pipe that stays open while the object lives, empty unless the
// test writes to it. The program is ended (SIGTERM, then SIGKILL) and reaped when the object goes. Every wait has a
// deadline. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace test_support {

class BackgroundProgram {
public:
    // Nothing when the program cannot be started; `output` receives what it writes.
    static std::unique_ptr<BackgroundProgram> start(std::vector<std::string> const& argv, std::filesystem::path output,
                                                    std::vector<std::string> const& environment = {});
    ~BackgroundProgram();

    // Everything written so far.
    [[nodiscard]] std::string output() const;
    // Waits until the output satisfies `ready` or the program ends; false at the deadline or on an end.
    [[nodiscard]] bool wait_for_output(std::function<bool(std::string const&)> const& ready,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(20));
    [[nodiscard]] bool running();
    // Writes `text` to its standard input (which stays open); false when not all of it went.
    [[nodiscard]] bool write_input(std::string_view text);

private:
    BackgroundProgram() = default;
    pid_t m_pid = -1;
    int m_input = -1; // the write end of its standard input
    std::filesystem::path m_output;
};

// Whether something accepts TCP connections on 127.0.0.1:port.
[[nodiscard]] bool accepts_on(std::uint16_t port);
// A port no one listens on just now (bound and released; the caller binds it next).
[[nodiscard]] std::optional<std::uint16_t> free_loopback_port();

} // namespace test_support
