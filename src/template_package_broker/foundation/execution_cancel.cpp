#include "template_package_broker/foundation/execution_cancel.h"
#include "file_system/file_system_read.h"
#include "template_package_broker/foundation/held_paths.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace template_package_broker::foundation::execution_cancel {

namespace {

enum : std::uint8_t { TOKEN_RUNNING = 0, TOKEN_CANCELLED = 1, TOKEN_FINISHED = 2 };

// The token of the work this thread runs, filled only by scope (through InstalledToken).
thread_local std::optional<Cancellation> CURRENT;

std::unexpected<std::string> cancel_io_failed() { return std::unexpected(std::string(STAGE_FAILED)); }
// A write, a create or a close that failed: a full disk says so after the code.
std::unexpected<std::string> cancel_write_failed(int error_number)
{
    return std::unexpected(stage_failed_text(error_number));
}

// Closes a descriptor of the copy and read operations when they end, however they end.
class CancelFd {
public:
    explicit CancelFd(int fd)
        : m_fd(fd)
    {
    }
    ~CancelFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CancelFd(CancelFd const&) = delete;
    CancelFd& operator=(CancelFd const&) = delete;

    [[nodiscard]] int get() const { return m_fd; }
    // Closes now, so a failed close is seen; false when it failed.
    [[nodiscard]] bool close_now() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd;
};

// One chunk from the descriptor: its length, 0 at the end. With a token, the token is checked before every read
// attempt (an interrupted read is tried again after another check) and once after the read.
std::expected<std::size_t, std::string> read_cancel_chunk(int fd, std::span<char> chunk, bool cancellable)
{
    for (;;) {
        if (cancellable) {
            if (auto checked = check(); !checked)
                return std::unexpected(std::move(checked.error()));
        }
        ssize_t const got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return cancel_io_failed();
        if (cancellable) {
            if (auto checked = check(); !checked)
                return std::unexpected(std::move(checked.error()));
        }
        return static_cast<std::size_t>(got);
    }
}

// `known_size`: the size of the regular file at `fd` as fstat gave it. A read that ends short exactly there is
// its end, as it is for a regular file, and is not confirmed by one more read that finds nothing.
std::expected<std::uint64_t, std::string> copy_cancel_chunks(
    int fd, ByteSink const& writer, std::optional<std::uint64_t> known_size = std::nullopt)
{
    bool const cancellable = CURRENT.has_value();
    // Never zero-filled: each read says how much of it holds the file's bytes.
    auto const chunk = std::make_unique_for_overwrite<char[]>(CHUNK_BYTES);
    std::uint64_t total = 0;
    for (;;) {
        auto const got = read_cancel_chunk(fd, std::span<char>(chunk.get(), CHUNK_BYTES), cancellable);
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0)
            return total;
        errno = 0; // a writer that fails without a system call leaves no cause behind
        if (!writer(std::string_view(chunk.get(), *got)))
            return cancel_write_failed(errno);
        total += *got;
        if (known_size && *got < CHUNK_BYTES && total == *known_size)
            return total;
    }
}

bool write_cancel_bytes(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote == 0)
            errno = ENOSPC; // a regular file that takes nothing more is full
        if (wrote <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// A copy once its source is open (-1 when the open failed): only a regular file is copied, into the destination
// `open_destination(mode)` opens (a descriptor, -1 on failure) once the source passed, with exactly `mode`: the
// source's owner permission bits only, so a copy in the program's own folders stays private whatever the source
// allowed others, and set-user-ID, set-group-ID and sticky bits are not carried into a template tree.
template <class OpenDestination>
std::expected<std::uint64_t, std::string> copy_regular_file(int from, OpenDestination const& open_destination)
{
    struct stat status {};
    if (from < 0 || ::fstat(from, &status) != 0 || !S_ISREG(status.st_mode))
        return cancel_io_failed();
    CancelFd to(open_destination(static_cast<mode_t>(status.st_mode & 0700)));
    if (to.get() < 0)
        return cancel_write_failed(errno);
    auto copied = copy_cancel_chunks(
        from, [&](std::string_view bytes) { return write_cancel_bytes(to.get(), bytes); },
        static_cast<std::uint64_t>(status.st_size));
    if (!copied)
        return copied;
    if (auto checked = check(); !checked)
        return std::unexpected(std::move(checked.error()));
    if (!to.close_now())
        return cancel_write_failed(errno);
    return copied;
}

} // namespace

struct Cancellation::Shared {
    std::atomic<std::uint8_t> state { TOKEN_RUNNING };
    std::mutex mutex;
    std::condition_variable woken;
    std::uint64_t wake_ups = 0; // guarded by mutex
};

Cancellation::Cancellation()
    : m_shared(std::make_shared<Shared>())
{
}

void Cancellation::cancel() const
{
    std::uint8_t expected = TOKEN_RUNNING;
    if (!m_shared->state.compare_exchange_strong(expected, TOKEN_CANCELLED))
        return;
    std::lock_guard lock(m_shared->mutex);
    ++m_shared->wake_ups;
    m_shared->woken.notify_all();
}

std::expected<void, std::string> Cancellation::check() const
{
    if (is_cancelled())
        return std::unexpected(std::string(CANCELLED));
    return {};
}

std::expected<void, std::string> Cancellation::finish() const
{
    std::uint8_t expected = TOKEN_RUNNING;
    if (m_shared->state.compare_exchange_strong(expected, TOKEN_FINISHED) || expected == TOKEN_FINISHED)
        return {};
    return std::unexpected(std::string(CANCELLED));
}

bool Cancellation::is_cancelled() const { return m_shared->state.load() == TOKEN_CANCELLED; }

std::uint64_t Cancellation::wake_ups() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->wake_ups;
}

bool Cancellation::wait_for_wake_up(std::uint64_t seen, std::chrono::steady_clock::duration timeout) const
{
    runtime::BlockingScope waiting;
    std::unique_lock lock(m_shared->mutex);
    return m_shared->woken.wait_for(lock, timeout, [&] { return m_shared->wake_ups > seen; });
}

std::expected<void, std::string> check()
{
    if (!CURRENT)
        return {};
    return CURRENT->check();
}

std::expected<void, std::string> finish()
{
    if (!CURRENT)
        return {};
    return CURRENT->finish();
}

std::optional<Cancellation> current() { return CURRENT; }

detail::InstalledToken::InstalledToken(Cancellation token)
    : m_previous(std::exchange(CURRENT, std::move(token)))
{
}

detail::InstalledToken::~InstalledToken() { CURRENT = std::move(m_previous); }

// The destination `name` in the open folder, created or, when a regular file stands there, emptied, given exactly
// `mode`; -1 otherwise. It is opened without following a link or waiting (a FIFO planted there is refused, not
// waited on) and then writes block as usual.
static int regular_truncated(int folder, std::string const& name, mode_t mode, std::filesystem::path const& path)
{
    auto target = file_system::open_append_at(folder, name, 0600, file_system::AppendCreation::CreateOrKeep, path);
    if (!target || !file_system::truncate_file(*target) || !file_system::set_mode(*target, mode))
        return -1;
    return target->release();
}

std::expected<std::uint64_t, std::string> copy_io(int reader, ByteSink const& writer)
{
    return copy_cancel_chunks(reader, writer);
}

std::expected<std::uint64_t, std::string> copy_file(
    std::filesystem::path const& source, std::filesystem::path const& destination)
{
    if (auto checked = check(); !checked)
        return std::unexpected(std::move(checked.error()));
    // NB: A FIFO at the source never holds the open.
    auto opened = file_system::open_regular_for_reading_through_links(source);
    CancelFd from(opened ? opened->release() : -1);
    // NB: The destination is opened in its folder held as hold_parent holds it: a link at the destination or on
    // the way to it is refused rather than followed, so a copy never writes outside its tree; a FIFO or device
    // there is refused after the open, which does not wait for it.
    return copy_regular_file(from.get(), [&](mode_t mode) {
        auto const entry = hold_parent(destination);
        return entry ? regular_truncated(entry->parent.fd(), entry->name, mode, destination) : -1;
    });
}

std::expected<std::uint64_t, std::string> copy_file_at(int source_folder, std::string const& source_name,
    int destination_folder, std::string const& destination_name, CopyDestination destination)
{
    if (auto checked = check(); !checked)
        return std::unexpected(std::move(checked.error()));
    // NB: Opened without following a link or waiting on a FIFO swapped in.
    auto const from = file_system::open_no_follow_at(source_folder, source_name, file_system::Access::Read);
    return copy_regular_file(from ? from->fd() : -1, [&](mode_t mode) {
        if (destination == CopyDestination::Replaced)
            return regular_truncated(destination_folder, destination_name, mode, destination_name);
        auto target = file_system::create_new_with_mode_at(destination_folder, destination_name, mode, destination_name);
        return target ? target->release() : -1;
    });
}

std::expected<std::string, std::string> read_file(std::filesystem::path const& path)
{
    auto opened = file_system::open_regular_for_reading_through_links(path);
    CancelFd file(opened ? opened->release() : -1);
    if (file.get() < 0)
        return cancel_io_failed();
    std::string bytes;
    auto const copied = copy_cancel_chunks(file.get(), [&](std::string_view chunk) {
        bytes.append(chunk);
        return true;
    });
    if (!copied)
        return std::unexpected(copied.error());
    return bytes;
}

} // namespace template_package_broker::foundation::execution_cancel
