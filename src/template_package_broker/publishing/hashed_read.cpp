#include "template_package_broker/publishing/hashed_read.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace template_package_broker {

namespace {

// Small enough to be hashed from the cache it was just read into, large enough that the hand-over is rare.
constexpr std::size_t READ_PIECE = 256 * 1024;

// The bytes of the next piece read into `out` after its first `done` bytes; 0 at the end or on a failed read.
std::size_t read_piece(file_system::FileHandle const& file, std::span<char> out, std::size_t done)
{
    auto const read = file_system::read_some(file, out.subspan(done, std::min(out.size() - done, READ_PIECE)));
    return read ? *read : 0;
}

bool read_hashed_in_turn(file_system::FileHandle const& file, std::span<char> out, sha256::Sha256& digest)
{
    std::size_t done = 0;
    while (done < out.size()) {
        auto const read = read_piece(file, out, done);
        if (read == 0)
            return false;
        digest.update(std::string_view(out.data() + done, read));
        done += read;
    }
    return true;
}

} // namespace

bool read_hashed(file_system::FileHandle const& file, std::span<char> out, sha256::Sha256& digest)
{
    if (out.size() <= 2 * READ_PIECE)
        return read_hashed_in_turn(file, out, digest);
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t read_so_far = 0; // bytes at the front of `out` that are complete
    bool reading = true;
    bool failed = false;
    std::jthread reader;
    auto read_ahead = [&] {
        std::size_t done = 0;
        while (done < out.size()) {
            auto const read = read_piece(file, out, done);
            if (read == 0)
                break;
            done += read;
            std::lock_guard const lock(mutex);
            read_so_far = done;
            arrived.notify_one();
        }
        std::lock_guard const lock(mutex);
        failed = done < out.size();
        reading = false;
        arrived.notify_one();
    };
    try {
        reader = std::jthread(read_ahead);
    } catch (std::system_error const&) {
        return read_hashed_in_turn(file, out, digest); // no thread to spare: nothing is read yet
    }
    std::size_t hashed = 0;
    for (;;) {
        std::size_t available = 0;
        {
            std::unique_lock lock(mutex);
            arrived.wait(lock, [&] { return read_so_far > hashed || !reading; });
            available = read_so_far;
        }
        if (available == hashed)
            break; // the reader stopped and everything it read is hashed
        digest.update(std::string_view(out.data() + hashed, available - hashed));
        hashed = available;
    }
    reader.join();
    return !failed && hashed == out.size();
}

std::optional<HashedChunk> read_range_hashed(std::filesystem::path const& file, std::uint64_t offset, std::uint64_t length)
{
    auto opened = file_system::open_no_follow(file, file_system::Access::Read);
    if (!opened || ::lseek(opened->fd(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::nullopt;
    sha256::Sha256 digest;
    bool complete = true;
    HashedChunk chunk;
    // NB: Read straight into the chunk, never zero-filled first: every byte is overwritten or the read fails.
    // The size handed to the writer is not used: this library passes the grown capacity there, which would read
    // past the range.
    auto const size = static_cast<std::size_t>(length);
    chunk.bytes.resize_and_overwrite(size, [&](char* data, std::size_t) {
        complete = read_hashed(*opened, std::span<char>(data, size), digest);
        return size;
    });
    if (!complete)
        return std::nullopt;
    chunk.sha256_hex = digest.finish_hex();
    return chunk;
}

} // namespace template_package_broker
