// This machine's floor for a row that moves bytes: how fast one core hashes them (SHA-256, MD5), deflates them or
// reads them as JSON, how fast the disk takes a file and its fsync, how fast loopback TCP carries them. Each is
// measured in the run that prints the row, so the floor is the machine's as it is while the row runs. A row's floor
// is its bytes at the slowest of the stages they pass through, one core each: stages that overlap are bounded by
// the slowest, so no program doing that work one core a stage finishes sooner. The summary's last column is how
// far the project's side is from it ("2.31x md5": 2.31 times the floor, which the MD5 of the bytes sets).
#pragma once

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench_floor {

using Clock = std::chrono::steady_clock;

// A stage's rate in bytes per second, named as the summary's column names it.
struct Stage {
    char const* name = "";
    double bytes_per_second = 0;
};

namespace detail {

// The fastest of three timed runs of `work` over `bytes` bytes: the floor is what the machine can do.
template <class Work>
Stage fastest(char const* name, std::size_t bytes, Work&& work)
{
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        auto const start = Clock::now();
        if (!work())
            return {name, 0};
        double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, static_cast<double>(bytes) / seconds);
    }
    return {name, best};
}

inline std::string sample_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 0x9e3779b9u;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

inline bool digest(EVP_MD const* kind, std::string_view bytes)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool const ok = context && EVP_DigestInit_ex(context, kind, nullptr) == 1 &&
                    EVP_DigestUpdate(context, bytes.data(), bytes.size()) == 1 &&
                    EVP_DigestFinal_ex(context, out, &length) == 1;
    EVP_MD_CTX_free(context);
    return ok;
}

} // namespace detail

constexpr std::size_t SAMPLE_BYTES = 64u * 1024 * 1024;

// One core's SHA-256 (OpenSSL's, the fastest this machine has) over bytes in memory.
inline Stage sha256_per_core()
{
    auto const bytes = detail::sample_bytes(SAMPLE_BYTES);
    return detail::fastest("sha256", bytes.size(), [&] { return detail::digest(EVP_sha256(), bytes); });
}

inline Stage md5_per_core()
{
    auto const bytes = detail::sample_bytes(SAMPLE_BYTES);
    return detail::fastest("md5", bytes.size(), [&] { return detail::digest(EVP_md5(), bytes); });
}

// One core's zlib deflate at `level` of `sample`, a piece of the row's own bytes (how fast deflate goes depends on
// what it is given); the rate counts the sample's bytes, not the output's.
inline Stage deflate_per_core(std::string_view sample, int level = 6)
{
    std::vector<unsigned char> out(::compressBound(static_cast<uLong>(sample.size())));
    return detail::fastest("deflate", sample.size(), [&] {
        uLongf size = static_cast<uLongf>(out.size());
        return ::compress2(out.data(), &size, reinterpret_cast<Bytef const*>(sample.data()),
                   static_cast<uLong>(sample.size()), level) == Z_OK;
    });
}

// One core's JSON grammar over `text`, a piece of the row's own requests: the library's parser checking it
// without building any value, which every request the program reads passes through first.
inline Stage json_grammar_per_core(std::string_view text)
{
    constexpr int COPIES = 64;
    return detail::fastest("json", text.size() * COPIES, [&] {
        bool accepted = true;
        for (int copy = 0; copy < COPIES && accepted; ++copy)
            accepted = nlohmann::json::accept(text);
        return accepted;
    });
}

// A new file of 128 MiB written in 1 MiB blocks into `folder` and fsynced, then removed.
inline Stage disk_write_fsync(std::filesystem::path const& folder)
{
    constexpr std::size_t FILE_BYTES = 128u * 1024 * 1024;
    auto const block = detail::sample_bytes(1024 * 1024);
    auto const path = folder / "floor-disk-write.bin";
    auto stage = detail::fastest("disk", FILE_BYTES, [&] {
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        bool ok = true;
        for (std::size_t written = 0; ok && written < FILE_BYTES; written += block.size())
            ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
        ::unlink(path.c_str());
        return ok;
    });
    return stage;
}

// 256 MiB over one TCP connection on 127.0.0.1, written in 256 KiB blocks by one thread and read by another.
inline Stage loopback()
{
    constexpr std::size_t TOTAL = 256u * 1024 * 1024;
    return detail::fastest("loopback", TOTAL, [] {
        int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (listener >= 0)
                ::close(listener);
            return false;
        }
        bool sent = false;
        std::thread writer([&] {
            int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                std::string const block(256 * 1024, 'x');
                std::size_t left = TOTAL;
                while (left > 0) {
                    auto const wrote = ::write(fd, block.data(), std::min(left, block.size()));
                    if (wrote <= 0)
                        break;
                    left -= static_cast<std::size_t>(wrote);
                }
                sent = left == 0;
            }
            ::close(fd);
        });
        std::size_t received = 0;
        int const fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            std::vector<char> buffer(256 * 1024);
            for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
                received += static_cast<std::size_t>(got);
            ::close(fd);
        }
        writer.join();
        ::close(listener);
        return sent && received == TOTAL;
    });
}

// Prints the stages' rates, as "floor: sha256 1843 MiB/s, loopback 3120 MiB/s".
inline void print(std::vector<Stage> const& stages)
{
    std::string line = "floor:";
    for (auto const& stage : stages) {
        char part[64];
        std::snprintf(part, sizeof part, "%s %s %.0f MiB/s", line.size() > 6 ? "," : "", stage.name,
            stage.bytes_per_second / (1024 * 1024));
        line += part;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The summary's floor column for `bytes` moved in `our_seconds` through `stages`: our time over the time of the
// slowest stage, and that stage's name. "-" when a stage could not be measured.
inline std::string distance(double our_seconds, std::uint64_t bytes, std::vector<Stage> const& stages)
{
    Stage const* slowest = nullptr;
    for (auto const& stage : stages) {
        if (stage.bytes_per_second <= 0)
            return "-";
        if (!slowest || stage.bytes_per_second < slowest->bytes_per_second)
            slowest = &stage;
    }
    if (!slowest || our_seconds <= 0)
        return "-";
    double const floor_seconds = static_cast<double>(bytes) / slowest->bytes_per_second;
    char text[64];
    std::snprintf(text, sizeof text, "%.2fx %s", our_seconds / floor_seconds, slowest->name);
    return text;
}

} // namespace bench_floor
