#include "template_package_broker/preview/connector_file_reads.h"

#include "file_system/file_system.h"
#include "support/sha256.h"
#include "template_package_broker/import_transaction/file_guards.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/preview/piece_feed.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace template_package_broker::preview::connector_preview {

namespace {

// The reads go in pieces of 1 MiB, each handed on to the hash and the copy, or compared, as soon as it is in.
constexpr std::size_t CONNECTOR_READ_PIECE = 1u << 20;
constexpr std::uintptr_t HUGE_PAGE_BYTES = 2u << 20;
// Files this large are hashed, and copied, on threads of their own beside the reading; for smaller ones starting a
// thread costs more than it saves.
constexpr std::uint64_t THREADED_READ_BYTES = 4 * CONNECTOR_READ_PIECE;

std::unexpected<std::string> connector_read_error(std::string_view code)
{
    return std::unexpected(std::string(code));
}

// A hint only: the file is read once from start to end, so the kernel may read further ahead when it is not cached.
void read_sequentially(file_system::FileHandle const& file)
{
    (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

// NB: The snapshot must own a real copy of the package (an edit during the verification has to be noticed), and a
// fresh buffer of 100 MiB costs one page fault per page on first touch, which was most of the capture. So the
// buffer asks for huge pages where the kernel has them, and its pages are faulted in by one call per window just
// ahead of the read (the hash and the copy then start with the first piece); for a large buffer a thread of its own
// faults in the second half meanwhile, since finding fresh memory is slow when the system is short of ready pages
// and needs no order. Populating changes no byte, so it may run while the read fills the same pages. All of it is
// hints: a kernel that refuses them only brings the faults back one by one.
class BufferPrefault {
public:
    BufferPrefault(char* data, std::size_t size)
        : m_begin(reinterpret_cast<std::uintptr_t>(data))
    {
        auto const page = ::sysconf(_SC_PAGESIZE);
        if (size < 4 * HUGE_PAGE_BYTES || page <= 0)
            return;
        auto const end = m_begin + size;
        auto const huge_first = align_up(m_begin, HUGE_PAGE_BYTES);
        auto const huge_last = align_down(end, HUGE_PAGE_BYTES);
        if (huge_last > huge_first)
            (void)::madvise(reinterpret_cast<void*>(huge_first), huge_last - huge_first, MADV_HUGEPAGE);
        m_done = align_up(m_begin, static_cast<std::uintptr_t>(page));
        m_end = align_down(end, static_cast<std::uintptr_t>(page));
        auto const middle = align_up(m_done + (m_end - m_done) / 2, PREFAULT_WINDOW);
        if (size < SPLIT_PREFAULT_BYTES || middle >= m_end)
            return;
        try {
            m_helper = std::jthread([middle, length = m_end - middle] {
                (void)::madvise(reinterpret_cast<void*>(middle), length, MADV_POPULATE_WRITE);
            });
        } catch (std::system_error const&) {
        }
    }

    // Faults in the pages of the buffer's first `upto` bytes and on to the end of that window.
    void through(std::size_t upto)
    {
        auto const wanted = m_begin + upto;
        if (m_done >= m_end || wanted <= m_done)
            return;
        auto const stop = std::min(m_end, align_up(wanted, PREFAULT_WINDOW));
        (void)::madvise(reinterpret_cast<void*>(m_done), stop - m_done, MADV_POPULATE_WRITE);
        m_done = stop;
    }

    // Before the buffer moves (the file grew while read): its pages are left to the faults from here on.
    void stop()
    {
        m_done = m_end;
        if (m_helper.joinable())
            m_helper.join();
    }

private:
    // Windows end on huge page boundaries, so no huge page is split between two calls.
    static constexpr std::uintptr_t PREFAULT_WINDOW = 4 * HUGE_PAGE_BYTES;
    static constexpr std::size_t SPLIT_PREFAULT_BYTES = 8 * PREFAULT_WINDOW;

    static std::uintptr_t align_up(std::uintptr_t at, std::uintptr_t unit) { return (at + unit - 1) & ~(unit - 1); }
    static std::uintptr_t align_down(std::uintptr_t at, std::uintptr_t unit) { return at & ~(unit - 1); }

    std::uintptr_t m_begin = 0;
    std::uintptr_t m_done = 0;
    std::uintptr_t m_end = 0;
    std::jthread m_helper;
};

} // namespace

// The package can be 150 MiB and the snapshot keeps it, so the bytes go straight into a buffer sized from the open
// file: growing a string chunk by chunk would copy it several times over.
std::expected<ConnectorFileBytes, std::string> read_connector_file(
    fs::path const& path, std::uint64_t cap, file_system::FileHandle const* copy_to)
{
    auto file = import_transaction::open_regular_file(path, cap, import_transaction::Writable::No);
    if (!file)
        return std::unexpected(std::move(file.error()));
    read_sequentially(*file);
    auto const info = file_system::handle_info(*file);
    std::size_t const hint = info ? static_cast<std::size_t>(std::min(info->size, cap)) : 0;
    // NB: Grown without zero-filling (each byte is read into before it counts); one byte more than the file, so
    // its end is a read of 0 bytes.
    std::string content;
    auto const grow = [&content](std::size_t size) { content.resize_and_overwrite(size, [](char*, std::size_t n) { return n; }); };
    grow(hint + 1);
    BufferPrefault prefault(content.data(), content.size());
    sha256::Sha256 hash;
    // NB: The feeds come after the buffer and the hash, so they are gone (their threads ended) before either is.
    auto const threading
        = hint >= THREADED_READ_BYTES ? PieceFeed::Threading::OwnThread : PieceFeed::Threading::Inline;
    auto const hasher = PieceFeed::start([&hash](std::string_view bytes) {
        hash.update(bytes);
        return true;
    }, threading);
    auto const copier = copy_to ? PieceFeed::start([copy_to](std::string_view bytes) {
        return file_system::write_all(*copy_to, bytes).has_value();
    }, threading) : nullptr;
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) {
            hasher->drain();
            if (copier)
                copier->drain();
            prefault.stop();
            grow(static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, content.size() * 2 + 65'536)));
        }
        auto const piece = std::min(CONNECTOR_READ_PIECE, content.size() - used);
        prefault.through(used + piece);
        auto got = file_system::read_some(*file, std::span(content.data() + used, piece));
        if (!got)
            return connector_read_error(IMPORT_RECOVERY_REQUIRED);
        if (*got == 0)
            break;
        used += *got;
        if (used > cap)
            return connector_read_error(FILE_TOO_LARGE);
        hasher->publish(content.data(), used);
        if (copier)
            copier->publish(content.data(), used);
    }
    [[maybe_unused]] bool const hashed = hasher->finish();
    assert(hashed && "the hash takes every byte");
    bool const copied = copier && copier->finish();
    content.resize(used);
    return ConnectorFileBytes { std::move(content), "sha256:" + hash.finish_hex(), copied };
}

std::expected<ConnectorFileRecord, std::string> compare_connector_file(
    fs::path const& path, std::uint64_t cap, std::string_view held, std::string_view held_digest)
{
    auto file = import_transaction::open_regular_file(path, cap, import_transaction::Writable::No);
    if (!file)
        return std::unexpected(std::move(file.error()));
    read_sequentially(*file);
    // One piece, reused: nothing of the file is kept, so a 100 MiB package costs no 100 MiB of fresh memory.
    auto const piece = std::make_unique_for_overwrite<char[]>(CONNECTOR_READ_PIECE);
    sha256::Sha256 hash;
    bool same = true;
    std::uint64_t used = 0;
    // The bytes read so far equal held's first `used` bytes, so hashing those makes up for the pieces not hashed.
    auto const start_hashing = [&] {
        same = false;
        hash.update(held.substr(0, static_cast<std::size_t>(used)));
    };
    for (;;) {
        auto got = file_system::read_some(*file, std::span(piece.get(), CONNECTOR_READ_PIECE));
        if (!got)
            return connector_read_error(IMPORT_RECOVERY_REQUIRED);
        if (*got == 0)
            break;
        if (same && (*got > held.size() - used || std::memcmp(piece.get(), held.data() + used, *got) != 0))
            start_hashing();
        if (!same)
            hash.update(std::string_view(piece.get(), *got));
        used += *got;
        if (used > cap)
            return connector_read_error(FILE_TOO_LARGE);
    }
    if (same && used != held.size())
        start_hashing();
    if (same)
        return ConnectorFileRecord { std::string(held_digest), used };
    return ConnectorFileRecord { "sha256:" + hash.finish_hex(), used };
}

} // namespace template_package_broker::preview::connector_preview
