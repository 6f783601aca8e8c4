/*
 * Writes an archive front to back into a sink: a local header with zeroed CRC and sizes, the
 * entry's data, then a patch of those fields once they are known. Content passed to write is
 * checksummed and, if asked, deflated, while copied and precompressed data skips both steps and
 * brings its CRC and size along. Either way the bytes pass through emit, which counts them and
 * enforces the limits. The entry being written is the last one in m_entries, and finish turns that
 * list into the central directory. One entry is open at a time, and a failure passed to fail ends
 * the writer's use.
 */
#include "zip/writer.h"

#include "zip/deflater.h"
#include "zip/entry_compressor.h"
#include "zip/little_endian.h"
#include "zip/reader.h"
#include "zip/source.h"

#include "support/str_cat.h"

#include <algorithm>

namespace zip {

static constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
static constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
static constexpr std::uint32_t END_RECORD_SIGNATURE = 0x06054b50;
static constexpr std::uint16_t VERSION_STORED = 10;   // 1.0
static constexpr std::uint16_t VERSION_DEFLATED = 20; // 2.0
// The high byte names the host system and the low byte is left for a version: combined with 20 it
// gives 0x0314.
static constexpr std::uint16_t MADE_BY_UNIX = 3 << 8;
static constexpr std::uint16_t FLAG_UTF8_NAME = 1 << 11;
static constexpr std::uint64_t LOCAL_HEADER_FIXED = 30;
// The signature takes 4 bytes, and version, flags, method, time and date take 2 each: 4 + 5 * 2 =
// 14.
static constexpr std::uint64_t CRC_FIELD_OFFSET = 14; // crc, compressed size, uncompressed size follow in a row
// The name's length is stored in a 16-bit field.
static constexpr std::size_t MAX_NAME_BYTES = 0xFFFF;
static constexpr std::uint64_t END_RECORD_SIZE = 22;

static ZipError limit_error(std::string message)
{
    return ZipError{.kind = ZipErrorKind::LimitExceeded, .message = std::move(message)};
}

static ZipError misuse(std::string message)
{
    return ZipError{.kind = ZipErrorKind::InvalidEntry, .message = std::move(message)};
}

static std::uint16_t version_needed(Method method)
{
    return method == Method::Stored ? VERSION_STORED : VERSION_DEFLATED;
}

static bool has_non_ascii(std::string_view name)
{
    // Where char is signed, the byte 0xC3 would compare as -61 without the cast and pass for
    // ASCII.
    return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

Writer::Writer(Sink& sink, Limits limits) : m_sink(sink), m_limits(limits) {}

Writer::~Writer() = default;

// Marks the writer failed, releases the compressor and returns the error for the caller to pass
// on. m_deflating may stay set with no deflater behind it, so write and finish_entry must ask
// usable() before they touch m_deflater.
std::expected<void, ZipError> Writer::fail(ZipError error)
{
    m_failed = true;
    m_deflater.reset();
    return std::unexpected(std::move(error));
}

// Its errors are returned as they are, not through fail, so a late call on a finished archive does
// not mark it failed.
std::expected<void, ZipError> Writer::usable() const
{
    if (m_failed)
        return std::unexpected(misuse("zip: the writer failed earlier and takes no more calls"));
    if (m_finished)
        return std::unexpected(misuse("zip: the archive is already finished"));
    return {};
}

// Takes the 64-bit value before it is narrowed for a header field. The limit is inclusive: by
// default 0xFFFFFFFE passes and 0xFFFFFFFF does not.
std::expected<void, ZipError> Writer::within_limit(std::uint64_t value, std::string_view what) const
{
    if (value <= m_limits.max_value)
        return {};
    return std::unexpected(limit_error(
        str_cat("zip: ", what, " reaches 4 GiB; ZIP64 archives are not written (limit ", m_limits.max_value, " bytes)")));
}

// Appends data to the last entry, checking both the entry's and the archive's new size before the
// sink sees the bytes. Errors come back without marking the writer failed; the callers hand them
// to fail.
std::expected<void, ZipError> Writer::emit(std::span<std::uint8_t const> bytes)
{
    auto& entry = m_entries.back();
    entry.compressed += bytes.size();
    auto fits = within_limit(entry.compressed, str_cat("the compressed size of entry ", entry.name));
    if (!fits)
        return fits;
    fits = within_limit(m_sink.size() + bytes.size(), "the archive size");
    if (!fits)
        return fits;
    return m_sink.append(bytes);
}

std::expected<void, ZipError> Writer::start_entry(std::string_view name, EntryOptions const& options)
{
    return begin_entry(name, options, Compressor::Deflate);
}

std::expected<void, ZipError> Writer::begin_entry(std::string_view name, EntryOptions const& options,
                                                  Compressor compressor)
{
    auto ok = usable();
    if (!ok)
        return ok;
    if (m_entry_open)
        return fail(misuse("zip: an entry is still open"));
    if (name.empty())
        return fail(misuse("zip: entry name is empty"));
    if (name.size() > MAX_NAME_BYTES)
        return fail(misuse(str_cat("zip: entry name is longer than ", MAX_NAME_BYTES, " bytes")));
    if (m_entries.size() >= m_limits.max_entries)
        return fail(limit_error(str_cat("zip: more than ", m_limits.max_entries,
                                        " entries; ZIP64 archives are not written")));
    auto offset = m_sink.size();
    // Tests where the header would end, not just where it starts, so no header is appended that
    // crosses the limit.
    auto fits = within_limit(offset + LOCAL_HEADER_FIXED + name.size(), str_cat("the offset of entry ", name));
    if (!fits)
        return fail(fits.error());

    Entry entry{.name = std::string(name), .options = options, .header_offset = offset};
    if (has_non_ascii(name))
        entry.flags |= FLAG_UTF8_NAME;
    // With Compressor::None, m_deflating stays false even when the method is Deflated: the header
    // announces deflated data, but the bytes that follow are already compressed.
    if (options.method == Method::Deflated && compressor == Compressor::Deflate) {
        if (m_deflater) {
            // The level goes in again because it may differ from one entry to the next.
            auto reset = m_deflater->reset(options.level);
            if (!reset)
                return fail(reset.error());
        } else {
            auto deflater = Deflater::create(options.level);
            if (!deflater)
                return fail(deflater.error());
            m_deflater = std::move(*deflater);
        }
        m_deflating = true;
    }

    std::vector<std::uint8_t> header;
    header.reserve(LOCAL_HEADER_FIXED + name.size());
    put_u32(header, LOCAL_HEADER_SIGNATURE);
    put_u16(header, version_needed(options.method));
    put_u16(header, entry.flags);
    put_u16(header, static_cast<std::uint16_t>(options.method));
    put_u16(header, options.modified.time);
    put_u16(header, options.modified.date);
    put_u32(header, 0); // CRC-32, fixed when the entry ends
    put_u32(header, 0); // compressed size, likewise
    put_u32(header, 0); // uncompressed size, likewise
    put_u16(header, static_cast<std::uint16_t>(name.size()));
    put_u16(header, 0); // no extra field
    put_text(header, name);
    auto appended = m_sink.append(header);
    if (!appended)
        return fail(appended.error());
    // The entry joins the list only once its header is in the sink. From here until the next entry
    // begins, back() is the one that write, emit and the finishing calls work on.
    m_entries.push_back(std::move(entry));
    m_entry_open = true;
    return {};
}

std::expected<void, ZipError> Writer::write(std::span<std::uint8_t const> bytes)
{
    auto ok = usable();
    if (!ok)
        return ok;
    if (!m_entry_open)
        return fail(misuse("zip: no entry is open"));
    if (m_precompressed)
        return fail(misuse("zip: the open entry takes precompressed data"));
    auto& entry = m_entries.back();
    // emit limits only the compressed size, and content that deflates well could pass 4 GiB long
    // before its output does, so the content is counted separately.
    entry.uncompressed += bytes.size();
    auto fits = within_limit(entry.uncompressed, str_cat("the size of entry ", entry.name));
    if (!fits)
        return fail(fits.error());
    // The CRC covers the content before compression, so it is updated from the input and not from
    // what emit receives.
    entry.crc = crc32_update(entry.crc, bytes);
    auto written = m_deflating ? m_deflater->feed(bytes, [this](auto out) { return emit(out); }) : emit(bytes);
    if (!written)
        return fail(written.error());
    return {};
}

std::expected<void, ZipError> Writer::finish_entry()
{
    auto ok = usable();
    if (!ok)
        return ok;
    if (!m_entry_open)
        return fail(misuse("zip: no entry is open"));
    if (m_precompressed)
        return fail(misuse("zip: a precompressed entry ends with its CRC and size"));
    // The flush must come before the sizes are read below, since the deflater's last output still
    // adds to entry.compressed.
    if (m_deflating) {
        auto flushed = m_deflater->finish([this](auto out) { return emit(out); });
        if (!flushed)
            return fail(flushed.error());
        m_deflating = false;
    }
    auto const& entry = m_entries.back();
    std::vector<std::uint8_t> fields;
    // The three fields go out in header order as one 12-byte patch: for an entry whose header
    // starts at 100, it covers bytes 114 to 125. The casts lose nothing as long as max_value fits
    // in 32 bits, because within_limit has already held both sizes to it.
    put_u32(fields, entry.crc);
    put_u32(fields, static_cast<std::uint32_t>(entry.compressed));
    put_u32(fields, static_cast<std::uint32_t>(entry.uncompressed));
    auto patched = m_sink.overwrite(entry.header_offset + CRC_FIELD_OFFSET, fields);
    if (!patched)
        return fail(patched.error());
    m_entry_open = false;
    return {};
}

std::expected<void, ZipError> Writer::add_entry(std::string_view name, std::span<std::uint8_t const> bytes,
                                                EntryOptions const& options)
{
    auto started = start_entry(name, options);
    if (!started)
        return started;
    auto written = write(bytes);
    if (!written)
        return written;
    return finish_entry();
}

// Copies the compressed bytes in pieces through emit, then ends the entry with the CRC and
// uncompressed size from the index. m_precompressed is left unset, so finish_entry accepts the
// entry directly.
std::expected<void, ZipError> Writer::copy_raw_entry(EntryInfo const& entry, Source const& source)
{
    auto ok = usable();
    if (!ok)
        return ok;
    // Checked before the cast to Method below, and before a header is written for an entry that
    // could not be copied.
    if (entry.method != static_cast<std::uint16_t>(Method::Stored)
        && entry.method != static_cast<std::uint16_t>(Method::Deflated))
        return fail(misuse(str_cat("zip: entry ", entry.name, " uses method ", entry.method, ", which is not copied")));
    // An entry that carries no Unix mode gets the regular-file default.
    EntryOptions const options{.method = static_cast<Method>(entry.method),
                               .unix_mode = entry.unix_mode().value_or(REGULAR_FILE_MODE),
                               .modified = {.date = entry.dos_date, .time = entry.dos_time}};
    auto begun = begin_entry(entry.name, options, Compressor::None);
    if (!begun)
        return begun;
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::uint64_t left = entry.compressed_size;
    std::uint64_t at = entry.data_offset;
    while (left > 0) {
        // With 150000 bytes to copy, the pieces are 65536, 65536 and 18928 bytes; an entry without
        // data skips the loop.
        auto const chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        std::span<std::uint8_t> piece(buffer.data(), chunk);
        if (!source.read_at(at, piece))
            return fail(ZipError{.kind = ZipErrorKind::Input,
                                 .message = str_cat("zip: the data of entry ", entry.name, " cannot be read")});
        auto emitted = emit(piece);
        if (!emitted)
            return fail(emitted.error());
        at += chunk;
        left -= chunk;
    }
    return finish_copied_entry(entry.crc, entry.uncompressed_size);
}

// Fills in the values write would have computed, then lets finish_entry patch the header. The
// compressed size is not passed in, because emit has counted it. The uncompressed size comes from
// outside and has met no limit yet, so it is checked here.
std::expected<void, ZipError> Writer::finish_copied_entry(std::uint32_t crc, std::uint64_t uncompressed)
{
    auto& copied = m_entries.back();
    copied.crc = crc;
    copied.uncompressed = uncompressed;
    auto fits = within_limit(copied.uncompressed, str_cat("the size of entry ", copied.name));
    if (!fits)
        return fail(fits.error());
    return finish_entry();
}

std::expected<void, ZipError> Writer::write_precompressed_entry(std::string_view name, EntryOptions const& options,
                                                                CompressedEntry const& compressed)
{
    auto ok = usable();
    if (!ok)
        return ok;
    // Stored data is the content itself, so both sizes must agree; testing before the entry begins
    // keeps a mismatch from leaving a header in the sink.
    if (options.method == Method::Stored && compressed.bytes.size() != compressed.uncompressed_size)
        return fail(misuse(str_cat("zip: stored entry ", name, " has ", compressed.bytes.size(), " bytes for ",
                                   compressed.uncompressed_size)));
    auto begun = start_precompressed_entry(name, options);
    if (!begun)
        return begun;
    auto written = write_precompressed(compressed.bytes);
    if (!written)
        return written;
    return finish_precompressed_entry(compressed.crc, compressed.uncompressed_size);
}

std::expected<void, ZipError> Writer::start_precompressed_entry(std::string_view name, EntryOptions const& options)
{
    auto begun = begin_entry(name, options, Compressor::None);
    if (!begun)
        return begun;
    // Set only after the entry has begun; from then on write and finish_entry refuse it, and only
    // the precompressed calls can add to it or end it.
    m_precompressed = true;
    return {};
}

std::expected<void, ZipError> Writer::write_precompressed(std::span<std::uint8_t const> stored)
{
    auto ok = usable();
    if (!ok)
        return ok;
    if (!m_entry_open || !m_precompressed)
        return fail(misuse("zip: no precompressed entry is open"));
    auto emitted = emit(stored);
    if (!emitted)
        return fail(emitted.error());
    return {};
}

std::expected<void, ZipError> Writer::finish_precompressed_entry(std::uint32_t crc, std::uint64_t uncompressed)
{
    auto ok = usable();
    if (!ok)
        return ok;
    if (!m_entry_open || !m_precompressed)
        return fail(misuse("zip: no precompressed entry is open"));
    auto const& entry = m_entries.back();
    // Data that arrived in pieces can be compared only now, against emit's count. For deflated
    // data the two sizes normally differ, so there is nothing to compare.
    if (entry.options.method == Method::Stored && entry.compressed != uncompressed)
        return fail(misuse(str_cat("zip: stored entry ", entry.name, " has ", entry.compressed, " bytes for ",
                                   uncompressed)));
    // Must be cleared first, since finish_entry, reached through finish_copied_entry, refuses an
    // entry while this is set.
    m_precompressed = false;
    return finish_copied_entry(crc, uncompressed);
}

// Appends 46 fixed bytes and the name. The entry's type is deduced because Writer::Entry is
// private and cannot be named in a free function.
static void put_central_header(std::vector<std::uint8_t>& out, auto const& entry)
{
    put_u32(out, CENTRAL_HEADER_SIGNATURE);
    put_u16(out, MADE_BY_UNIX | VERSION_DEFLATED);
    put_u16(out, version_needed(entry.options.method));
    put_u16(out, entry.flags);
    put_u16(out, static_cast<std::uint16_t>(entry.options.method));
    put_u16(out, entry.options.modified.time);
    put_u16(out, entry.options.modified.date);
    put_u32(out, entry.crc);
    put_u32(out, static_cast<std::uint32_t>(entry.compressed));
    put_u32(out, static_cast<std::uint32_t>(entry.uncompressed));
    put_u16(out, static_cast<std::uint16_t>(entry.name.size()));
    put_u16(out, 0); // extra field
    put_u16(out, 0); // comment
    put_u16(out, 0); // disk number
    put_u16(out, 0); // internal attributes
    // The mode belongs in the high half of the attributes: 0100644 is 0x81A4, stored as
    // 0x81A40000.
    put_u32(out, entry.options.unix_mode << 16);
    put_u32(out, static_cast<std::uint32_t>(entry.header_offset));
    put_text(out, entry.name);
}

std::expected<void, ZipError> Writer::finish()
{
    auto ok = usable();
    if (!ok)
        return ok;
    if (m_entry_open)
        return fail(misuse("zip: an entry is still open"));
    // Taken before the directory is appended, so it is the position where the directory will
    // start.
    auto directory_offset = m_sink.size();
    std::vector<std::uint8_t> directory;
    for (auto const& entry : m_entries)
        put_central_header(directory, entry);
    auto fits = within_limit(directory.size(), "the central directory size");
    if (fits)
        fits = within_limit(directory_offset, "the central directory offset");
    // The end record counts too: a single entry named a.txt adds 46 + 5 directory bytes and 22 for
    // the record, 73 in all.
    if (fits)
        fits = within_limit(directory_offset + directory.size() + END_RECORD_SIZE, "the archive size");
    if (!fits)
        return fail(fits.error());
    // The default max_entries of 0xFFFE keeps the count within 16 bits.
    auto count = static_cast<std::uint16_t>(m_entries.size());
    // Must be read before the end record goes into the same vector, or the record's own bytes
    // would be counted as directory.
    auto directory_size = static_cast<std::uint32_t>(directory.size());
    put_u32(directory, END_RECORD_SIGNATURE);
    put_u16(directory, 0); // this disk
    put_u16(directory, 0); // disk of the central directory
    // The entries on this disk and the entries in total, equal because the archive is a single
    // disk.
    put_u16(directory, count);
    put_u16(directory, count);
    put_u32(directory, directory_size);
    put_u32(directory, static_cast<std::uint32_t>(directory_offset));
    put_u16(directory, 0); // comment length
    auto appended = m_sink.append(directory);
    if (!appended)
        return fail(appended.error());
    // Only the sink has the bytes at this point: with a FileSink, the caller still has to call
    // write_held() to get them all into the file.
    m_finished = true;
    return {};
}

} // namespace zip
