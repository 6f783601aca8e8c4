/*
 * Wraps a file descriptor for the installer's download files and computes MD5 digests over files,
 * byte strings and streams. InstallerFile::open decides which files are accepted, and the reading
 * and writing methods then repeat short or interrupted system calls until the request is met or
 * fails. The digest functions share one way of making and finishing an OpenSSL context;
 * file_md5_hex joins both halves by reading through an InstallerFile.
 */
#include "updates/installer_file.h"

#include "file_system/file_system.h"
#include "support/hex.h"
#include "support/str_cat.h"
#include "support/system_error.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace updates {

// A file of 150,000 bytes is hashed in reads of up to 65,536, 65,536 and 18,928 bytes, followed by
// one that returns 0 and ends the loop.
constexpr std::size_t MD5_READ_BLOCK = 65'536;
// 8 MiB. With pieces of 3 MiB the third write brings the count to 9 MiB, starts the writeback and
// sets the count back to 0.
constexpr std::uint64_t WRITEBACK_STEP_BYTES = 8'388'608;

std::expected<InstallerFile, std::string> InstallerFile::open(std::filesystem::path const& path, Mode mode)
{
    // NB: O_NONBLOCK keeps a FIFO at the name from holding the open; only a regular file is then kept, and its
    // reads and writes block as usual.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    switch (mode) {
    case Mode::Truncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    // O_RDWR and not O_WRONLY, so that bytes already in the file can be read back for the digest.
    case Mode::Append: flags |= O_RDWR | O_CREAT | O_APPEND; break;
    // Without O_CREAT, so a missing file is an error here, while the other modes create it.
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::ReadWrite: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    // The mode applies when the file is created; an existing file keeps the permissions it has.
    int const fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0)
        return std::unexpected(system_error_text(errno));
    // The object owns the descriptor from here on, so each early return below closes it.
    InstallerFile file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected(system_error_text(errno));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(std::string("not a regular file"));
    int const status_flags = ::fcntl(fd, F_GETFL);
    // Takes away the one flag and writes the rest back, since a plain 0 would also clear O_APPEND.
    if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0)
        return std::unexpected(system_error_text(errno));
    return file;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
InstallerFile::InstallerFile(InstallerFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_unsubmitted(std::exchange(other.m_unsubmitted, 0))
{
}

InstallerFile& InstallerFile::operator=(InstallerFile&& other) noexcept
{
    if (this != &other) {
        // The descriptor held so far would leak if it were overwritten without being closed.
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_unsubmitted = std::exchange(other.m_unsubmitted, 0);
    }
    return *this;
}

InstallerFile::~InstallerFile() { close(); }

void InstallerFile::close()
{
    // The member becomes -1 before the system call, so a second close() does nothing. Closing the
    // old number twice could hit a file that another thread has opened in the meantime.
    if (m_fd >= 0)
        (void)::close(std::exchange(m_fd, -1)); // nothing is left to report once the data was written
}

std::expected<void, std::string> InstallerFile::write_all(std::string_view bytes)
{
    m_unsubmitted += bytes.size();
    while (!bytes.empty()) {
        // One call may take just a part: if 4 of 10 bytes are written, the loop goes on with the
        // other 6. EINTR means nothing was written, so the same bytes are tried again.
        auto const written = ::write(m_fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // NB: The disk then writes while the rest of the body arrives, instead of all of it in the final flush. Only
    // a head start: the flush before the rename still makes the bytes durable, so a failure here changes nothing.
    if (m_unsubmitted >= WRITEBACK_STEP_BYTES) {
        (void)file_system::start_writeback(m_fd);
        m_unsubmitted = 0;
    }
    return {};
}

// Not for a file opened with Append: on Linux, pwrite on an O_APPEND descriptor adds the bytes at
// the end whatever the offset. After an error a first part of the bytes may already be in the
// file.
std::expected<void, std::string> InstallerFile::write_all_at(std::uint64_t offset, std::string_view bytes) const
{
    while (!bytes.empty()) {
        auto const written = ::pwrite(m_fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return {};
}

std::expected<void, std::string> InstallerFile::read_exact_at(std::uint64_t offset, char* buffer, std::size_t size) const
{
    while (size > 0) {
        auto const got = ::pread(m_fd, buffer, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(system_error_text(errno));
        // Zero while bytes are still wanted means the end of the file: 100 bytes asked for at
        // offset 950 of a 1,000-byte file give 50, then 0, then this error. The buffer is partly
        // filled by then.
        if (got == 0)
            return std::unexpected(std::string("the file ends early"));
        buffer += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return {};
}

// Fewer bytes than the capacity do not mean the end; 0 does, which is why the capacity must be
// above 0.
std::expected<std::size_t, std::string> InstallerFile::read_some(char* buffer, std::size_t capacity)
{
    for (;;) {
        auto const got = ::read(m_fd, buffer, capacity);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return std::unexpected(system_error_text(errno));
    }
}

std::expected<void, std::string> InstallerFile::flush_to_disk()
{
    // fdatasync writes the data and the metadata needed to read it back, such as the new size, but
    // may leave out the timestamps.
    if (::fdatasync(m_fd) != 0)
        return std::unexpected(system_error_text(errno));
    return {};
}

namespace {

struct Md5ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Md5Context = std::unique_ptr<EVP_MD_CTX, Md5ContextFree>;

// Null when the context cannot be allocated or the library refuses MD5, so callers test the result
// before using it.
Md5Context new_md5_context()
{
    Md5Context context(EVP_MD_CTX_new());
    // NB: MD5 is only a transfer check against the release's own digest, never a trust decision.
    if (context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        context.reset();
    return context;
}

// Finishing ends the context: it takes no more bytes until it is initialised again. MD5 gives 16
// bytes, hence 32 digits.
std::string md5_final_hex(EVP_MD_CTX* context)
{
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest.data(), &length);
    return hex::to_lower_hex(std::span<std::uint8_t const>(digest.data(), length));
}

} // namespace

std::string md5_hex(std::string_view bytes)
{
    auto context = new_md5_context();
    if (!context)
        return std::string(32, '0');
    EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
    return md5_final_hex(context.get());
}

struct Md5Stream::State {
    Md5Context context = new_md5_context();
};

Md5Stream::Md5Stream() : m_state(std::make_unique<State>()) {}

// Makes a context of its own and copies the hash state into it, so the two streams go on
// independently. The source must not have been moved from, since its m_state would be null.
Md5Stream::Md5Stream(Md5Stream const& other) : m_state(std::make_unique<State>())
{
    if (m_state->context && other.m_state->context)
        EVP_MD_CTX_copy_ex(m_state->context.get(), other.m_state->context.get());
}

Md5Stream& Md5Stream::operator=(Md5Stream const& other)
{
    if (this != &other && m_state->context && other.m_state->context)
        EVP_MD_CTX_copy_ex(m_state->context.get(), other.m_state->context.get());
    return *this;
}

Md5Stream::Md5Stream(Md5Stream&&) noexcept = default;
Md5Stream& Md5Stream::operator=(Md5Stream&&) noexcept = default;
// Defaulted here and not in the header, because unique_ptr needs the complete State to delete it.
Md5Stream::~Md5Stream() = default;

bool Md5Stream::usable() const { return m_state && m_state->context; }

// Without a context the bytes are dropped silently and hex() gives an empty string, so callers
// that need the digest ask usable().
void Md5Stream::update(std::string_view bytes)
{
    if (usable())
        EVP_DigestUpdate(m_state->context.get(), bytes.data(), bytes.size());
}

std::string Md5Stream::hex() const
{
    // The copy is finished in place of the stream, which can then take further updates.
    Md5Stream copy(*this);
    return copy.usable() ? md5_final_hex(copy.m_state->context.get()) : std::string();
}

std::expected<std::string, std::string> file_md5_hex(std::filesystem::path const& path)
{
    auto file = InstallerFile::open(path, InstallerFile::Mode::Read);
    if (!file)
        return std::unexpected(str_cat("open file for md5 failed: ", file.error()));
    auto context = new_md5_context();
    if (!context)
        return std::unexpected(std::string("read file for md5 failed: MD5 is not available"));
    std::string buffer(MD5_READ_BLOCK, '\0');
    for (;;) {
        auto got = file->read_some(buffer.data(), buffer.size());
        if (!got)
            return std::unexpected(str_cat("read file for md5 failed: ", got.error()));
        if (*got == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), *got);
    }
    return md5_final_hex(context.get());
}

std::expected<std::uint64_t, std::string> file_size_bytes(std::filesystem::path const& path)
{
    std::error_code error;
    // Follows links, unlike InstallerFile::open, and reports an error for a folder.
    auto const size = std::filesystem::file_size(path, error);
    if (error)
        return std::unexpected(str_cat("read file size failed: ", error.message()));
    return static_cast<std::uint64_t>(size);
}

} // namespace updates
