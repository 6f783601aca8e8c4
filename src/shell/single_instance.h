// One running instance per user session. The first launch holds a lock file and listens on a Unix socket in the
// user's runtime folder, both named after the application identifier; a later launch finds the lock taken,
// hands its command line and working folder to the socket, waits for the receipt and ends.
// Blocking only in claim_single_instance (bounded by its wait); the claim itself lives on one thread.
#pragma once

#include "file_system/file_system.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {

struct SecondLaunch {
    std::vector<std::string> args {};
    std::string cwd {};
};

// $XDG_RUNTIME_DIR when it is set to an absolute path; else /tmp/kelvo-UID, created with mode 0700 and refused
// when it is a link, not a folder, not ours or open to others.
[[nodiscard]] std::expected<std::filesystem::path, std::string> single_instance_folder();

// The running instance's claim: the held lock and the listening socket, both released (the socket file
// removed) when the claim goes.
class SingleInstanceClaim {
public:
    // Takes ownership of the locked lock file and the listening socket.
    SingleInstanceClaim(file_system::FileLock lock, int listener_fd, std::filesystem::path socket_path)
        : m_lock(std::move(lock)), m_listener(listener_fd), m_socket_path(std::move(socket_path))
    {
    }
    ~SingleInstanceClaim();
    SingleInstanceClaim(SingleInstanceClaim const&) = delete;
    SingleInstanceClaim& operator=(SingleInstanceClaim const&) = delete;

    // Non-blocking; readable when a later launch connects.
    [[nodiscard]] int listener_fd() const { return m_listener; }
    [[nodiscard]] std::filesystem::path const& socket_path() const { return m_socket_path; }

    // Takes one waiting connection from a process of the same user, non-blocking; nothing when none waits.
    // Connections of other users are closed at once.
    [[nodiscard]] std::optional<int> accept_launch() const;

private:
    file_system::FileLock m_lock;
    int m_listener;
    std::filesystem::path m_socket_path;
};

// The later launch handed over and got its receipt.
struct HandedOver { };

using ClaimOutcome = std::variant<std::unique_ptr<SingleInstanceClaim>, HandedOver>;

// Claims the instance, or hands `launch` to the instance that holds it. Waits up to `wait` for that instance's
// socket and receipt. Errors say which step failed.
[[nodiscard]] std::expected<ClaimOutcome, std::string> claim_single_instance(std::filesystem::path const& folder,
    std::string_view identifier, SecondLaunch const& launch,
    std::chrono::milliseconds wait = std::chrono::milliseconds(10'000));

// Reads one hand-over from an accepted connection without blocking. Call it whenever the connection is
// readable, with the same buffer; once the message is complete it sends the receipt and answers the launch.
// The caller closes the connection when the answer is a launch or an error.
struct NeedMoreInput { };
using HandoverStep = std::variant<NeedMoreInput, SecondLaunch>;
[[nodiscard]] std::expected<HandoverStep, std::string> read_handover(int connection, std::string& buffer);

// The hand-over message: one JSON line {"args": [...], "cwd": "..."}.
[[nodiscard]] std::string handover_message(SecondLaunch const& launch);
[[nodiscard]] std::expected<SecondLaunch, std::string> parse_handover_message(std::string_view line);

} // namespace shell
