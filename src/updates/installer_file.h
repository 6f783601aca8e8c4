// The files of an installer download: the part, segment and final files in the private cache folder, opened
// without following links and readable only by this user, and the digests and sizes that check them. Errors are
// the system's text. One file object per thread; the free functions on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace updates {

class InstallerFile {
public:
    // Truncate and Append are written front to back and may be read at offsets (the digest follows the writes);
    // ReadWrite empties the file and is written and read at offsets (the parallel segments share one file).
    enum class Mode { Truncate, Append, Read, ReadWrite };

    // O_NOFOLLOW and mode 0600 on creation, so a link planted in the cache folder is refused, not written through;
    // a FIFO, socket or device at the name is refused without waiting ("not a regular file").
    [[nodiscard]] static std::expected<InstallerFile, std::string> open(std::filesystem::path const& path, Mode mode);

    InstallerFile(InstallerFile&& other) noexcept;
    InstallerFile& operator=(InstallerFile&& other) noexcept;
    InstallerFile(InstallerFile const&) = delete;
    InstallerFile& operator=(InstallerFile const&) = delete;
    ~InstallerFile();

    // Starts the disk writes of every few megabytes written, so the flush before the rename finds little left.
    [[nodiscard]] std::expected<void, std::string> write_all(std::string_view bytes);
    // At an offset, leaving the file position alone: several threads may write one file at once.
    [[nodiscard]] std::expected<void, std::string> write_all_at(std::uint64_t offset, std::string_view bytes) const;
    // Exactly `size` bytes from `offset`, or an error (also for a file that ends before).
    [[nodiscard]] std::expected<void, std::string> read_exact_at(std::uint64_t offset, char* buffer, std::size_t size) const;
    // Up to `capacity` bytes into `buffer`; 0 at the end.
    [[nodiscard]] std::expected<std::size_t, std::string> read_some(char* buffer, std::size_t capacity);
    // Flushes written data to the disk before the file is renamed into place; errors are the system's text.
    [[nodiscard]] std::expected<void, std::string> flush_to_disk();
    void close();

private:
    explicit InstallerFile(int fd) : m_fd(fd) {}
    int m_fd = -1;
    std::uint64_t m_unsubmitted = 0; // bytes written since their disk writes were last started
};

// An MD5 computed piece by piece as the bytes come. A copy carries the state so far (a mark to go back to).
class Md5Stream {
public:
    Md5Stream();
    Md5Stream(Md5Stream const& other);
    Md5Stream& operator=(Md5Stream const& other);
    Md5Stream(Md5Stream&&) noexcept;
    Md5Stream& operator=(Md5Stream&&) noexcept;
    ~Md5Stream();

    void update(std::string_view bytes);
    // 32 lower-case hexadecimal digits of what was hashed so far; the stream itself is left as it is.
    [[nodiscard]] std::string hex() const;
    // Whether the digest could be made at all (the library offers MD5).
    [[nodiscard]] bool usable() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// 32 lower-case hexadecimal digits; "open file for md5 failed: {}" or "read file for md5 failed: {}".
[[nodiscard]] std::expected<std::string, std::string> file_md5_hex(std::filesystem::path const& path);
// The MD5 of the bytes as 32 lower-case hexadecimal digits.
[[nodiscard]] std::string md5_hex(std::string_view bytes);
// "read file size failed: {}".
[[nodiscard]] std::expected<std::uint64_t, std::string> file_size_bytes(std::filesystem::path const& path);

} // namespace updates
