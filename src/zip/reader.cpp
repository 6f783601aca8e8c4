/*
 * Opens a ZIP archive and streams its entries out. Reader::open walks the central headers in
 * order, holds each against its local header, and builds a Reader only once the count matches and
 * no entries overlap. open_entry copies one EntryInfo into an EntryStream::State, and
 * EntryStream::read passes stored bytes through or inflates them while keeping a running CRC-32.
 * The CRC and the data descriptor are checked only when the entry's data is used up, so a caller
 * must read until 0 comes back before relying on the bytes. A stream points at the reader's
 * source, which must stay alive as long as the stream.
 */
#include "zip/reader.h"

#include "zip/deflater.h"
#include "zip/end_records.h"
#include "zip/source_window.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace zip {

static constexpr std::uint32_t LOCAL_HEADER_SIG = 0x04034b50;
static constexpr std::uint32_t DATA_DESCRIPTOR_SIG = 0x08074b50;
static constexpr std::uint64_t LOCAL_FIXED = 30;
static constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
static constexpr std::uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;
static constexpr std::uint16_t FLAG_MASKED_HEADER = 0x2000;
static constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
// A 32-bit size or offset with all bits set says that the real value is in the ZIP64 extra field.
static constexpr std::uint32_t MARKER32 = 0xFFFFFFFF;
// The most compressed data a deflated entry's stream holds at a time.
static constexpr std::size_t INPUT_CHUNK = 64 * 1024;

std::optional<std::uint32_t> EntryInfo::unix_mode() const
{
    // The high byte of version_made_by names the host system; only for Unix do the upper 16
    // attribute bits hold a mode. External attributes of 0x81A40000 give 0x81A4, which is octal
    // 100644, a regular file with mode 644.
    if ((version_made_by >> 8) != MADE_BY_UNIX_HOST)
        return std::nullopt;
    return external_attributes >> 16;
}

// Tells whether a + b fits in 64 bits without forming the sum, which could wrap. With b = 30 the
// largest a let through is 2^64 - 31.
static bool add_fits(std::uint64_t a, std::uint64_t b) { return a <= std::numeric_limits<std::uint64_t>::max() - b; }

// Replaces the 32-bit marker values by the ZIP64 extra field's values, in the field's fixed order.
static std::expected<void, ZipError> apply_zip64_extra(
    std::span<std::uint8_t const> extra, EntryInfo& entry, bool offset_marked, std::uint64_t& offset)
{
    // Which values are marked is settled before any is replaced, since take() overwrites the
    // fields these tests look at. With none marked, the extra field is not looked at.
    bool const size_marked = entry.uncompressed_size == MARKER32;
    bool const compressed_marked = entry.compressed_size == MARKER32;
    if (!size_marked && !compressed_marked && !offset_marked)
        return {};
    std::size_t at = 0;
    // Steps through records of a 2-byte id, a 2-byte length and the data, so a foreign record of
    // length 5 at 0 puts the next one at 9. A record claiming more bytes than are left ends the
    // search, which then fails below because a marker is still unresolved.
    while (at + 4 <= extra.size()) {
        auto const id = read_u16(extra.data() + at);
        std::size_t const length = read_u16(extra.data() + at + 2);
        if (at + 4 + length > extra.size())
            break;
        if (id != ZIP64_EXTRA_ID) {
            at += 4 + length;
            continue;
        }
        auto const* field = extra.data() + at + 4;
        std::size_t used = 0;
        // Takes the next 8 bytes of the field. Only marked values are present, with no gaps for
        // the others: if the uncompressed size and the offset are marked, they are bytes 0-7 and
        // 8-15. A length of 8 would then fail on the offset.
        auto const take = [&](std::uint64_t& target) {
            if (used + 8 > length)
                return false;
            target = read_u64(field + used);
            used += 8;
            return true;
        };
        if ((size_marked && !take(entry.uncompressed_size)) || (compressed_marked && !take(entry.compressed_size))
            || (offset_marked && !take(offset)))
            return std::unexpected(malformed("zip: a ZIP64 extra field is too short"));
        // Later this widens the sizes in the data descriptor to 8 bytes and lets the local header
        // hold marker values.
        entry.zip64 = true;
        return {};
    }
    return std::unexpected(malformed("zip: ZIP64 marker values without a ZIP64 extra field"));
}

// One central entry and the position right after its header, where open() goes on. The entry's
// data_offset is not known yet; check_local_header() fills it in.
struct CentralHeaderRead {
    EntryInfo entry;
    std::uint64_t next = 0;
};

static std::expected<CentralHeaderRead, ZipError> read_central_header(
    SourceWindow& directory, std::uint64_t at, CentralDirectoryLocation const& location)
{
    // `at` must not be past location.end, or this unsigned subtraction would wrap. open() keeps to
    // that, because `next` is only handed out after the whole header was found to fit.
    if (location.end - at < CENTRAL_HEADER_FIXED)
        return std::unexpected(malformed("zip: a central header runs past the directory"));
    std::array<std::uint8_t, CENTRAL_HEADER_FIXED> fixed {};
    if (!directory.read_at(at, fixed) || read_u32(fixed.data()) != CENTRAL_HEADER_SIG)
        return std::unexpected(malformed("zip: bad central header"));
    auto const* h = fixed.data();
    std::uint64_t const name_length = read_u16(h + 28);
    std::uint64_t const extra_length = read_u16(h + 30);
    std::uint64_t const comment_length = read_u16(h + 32);
    // Three 16-bit lengths keep this at 196651 or less, so it cannot overflow. The comment is
    // never read but counts towards the next header: a 5-byte name, no extra field and a 10-byte
    // comment put it 61 bytes on.
    auto const whole = CENTRAL_HEADER_FIXED + name_length + extra_length + comment_length;
    if (location.end - at < whole)
        return std::unexpected(malformed("zip: a central header runs past the directory"));
    std::vector<std::uint8_t> variable(name_length + extra_length);
    if (!directory.read_at(at + CENTRAL_HEADER_FIXED, variable))
        return std::unexpected(malformed("zip: bad central header"));

    CentralHeaderRead read { .entry = {}, .next = at + whole };
    auto& entry = read.entry;
    entry.version_made_by = read_u16(h + 4);
    entry.flags = read_u16(h + 8);
    entry.method = read_u16(h + 10);
    entry.dos_time = read_u16(h + 12);
    entry.dos_date = read_u16(h + 14);
    entry.crc = read_u32(h + 16);
    entry.compressed_size = read_u32(h + 20);
    entry.uncompressed_size = read_u32(h + 24);
    entry.external_attributes = read_u32(h + 38);
    entry.name.assign(variable.begin(), variable.begin() + static_cast<std::ptrdiff_t>(name_length));
    std::uint64_t offset = read_u32(h + 42);
    auto const extra = std::span<std::uint8_t const>(variable).subspan(name_length);
    auto const widened = apply_zip64_extra(extra, entry, offset == MARKER32, offset);
    if (!widened)
        return std::unexpected(widened.error());
    // 0xFFFF passes as well as 0, being the marker a ZIP64 archive may put in the 16-bit disk
    // field.
    if (read_u16(h + 34) != 0 && read_u16(h + 34) != 0xFFFF)
        return std::unexpected(malformed("zip: multi-disk archives are not read"));
    if ((entry.flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION | FLAG_MASKED_HEADER)) != 0)
        return std::unexpected(malformed("zip: encrypted entries are not read"));
    // open_entry() relies on this: it inflates method 8 and treats whatever else it gets as
    // stored.
    if (entry.method != 0 && entry.method != 8)
        return std::unexpected(malformed("zip: only stored and deflated entries are read"));
    // Stored offsets count from the archive's own first byte. With 100 bytes in front of the
    // archive, a stored offset of 0 becomes 100 in the source.
    if (!add_fits(offset, location.shift))
        return std::unexpected(malformed("zip: an entry's offset lies outside the archive"));
    entry.local_header_offset = offset + location.shift;
    return read;
}

static std::uint64_t descriptor_length(EntryInfo const& entry)
{
    if (!entry.has_data_descriptor())
        return 0;
    // A 4-byte CRC and two sizes, of 8 bytes each in a ZIP64 entry and 4 otherwise.
    return entry.zip64 ? 20 : 12; // without its optional signature; checked with it when reading
}

// The local header must name the same entry the same way; sizes and CRC may be left zero when a data descriptor
// carries them. One read takes the fixed part and the name the central entry expects (the local extra field is
// only skipped); where the source ends sooner, the read stops there and the name check fails on the short name.
static std::expected<void, ZipError> check_local_header(
    Source const& source, EntryInfo& entry, std::uint64_t directory_start)
{
    // Passing this also means `header` below gets at least 30 bytes, so the fixed fields can be
    // read from it without further length checks.
    if (!add_fits(entry.local_header_offset, LOCAL_FIXED) || entry.local_header_offset + LOCAL_FIXED > directory_start)
        return std::unexpected(malformed("zip: a local header lies outside the archive"));
    auto const available = source.size() - entry.local_header_offset; // at least LOCAL_FIXED: checked above
    std::vector<std::uint8_t> header(
        static_cast<std::size_t>(std::min<std::uint64_t>(LOCAL_FIXED + entry.name.size(), available)));
    if (!source.read_at(entry.local_header_offset, header) || read_u32(header.data()) != LOCAL_HEADER_SIG)
        return std::unexpected(malformed("zip: bad local header"));
    auto const* h = header.data();
    if (read_u16(h + 6) != entry.flags || read_u16(h + 8) != entry.method)
        return std::unexpected(malformed("zip: a local header disagrees with its central entry"));
    std::uint64_t const name_length = read_u16(h + 26);
    std::uint64_t const extra_length = read_u16(h + 28);
    if (name_length != entry.name.size())
        return std::unexpected(malformed("zip: a local header disagrees with its central entry"));
    auto const name = std::span<std::uint8_t const>(header).subspan(LOCAL_FIXED);
    // char may be signed, so the expected byte is cast first; otherwise 0xC3 in a UTF-8 name could
    // be compared as -61 with 195 and never match.
    if (name.size() != name_length || !std::equal(name.begin(), name.end(), entry.name.begin(), entry.name.end(),
            [](std::uint8_t stored, char expected) { return stored == static_cast<std::uint8_t>(expected); }))
        return std::unexpected(malformed("zip: a local header disagrees with its central entry"));
    // The marker is accepted in a ZIP64 entry because the local extra field, where the real value
    // would be, is not read.
    auto const agrees = [&](std::uint64_t local, std::uint64_t central) {
        if (local == central)
            return true;
        if (entry.has_data_descriptor() && local == 0)
            return true;
        return entry.zip64 && local == MARKER32;
    };
    if (!agrees(read_u32(h + 14), entry.crc) || !agrees(read_u32(h + 18), entry.compressed_size)
        || !agrees(read_u32(h + 22), entry.uncompressed_size))
        return std::unexpected(malformed("zip: a local header disagrees with its central entry"));
    // The local header's own lengths count here: its extra field may differ in size from the
    // central one, so the data's start cannot be worked out from the directory alone.
    entry.data_offset = entry.local_header_offset + LOCAL_FIXED + name_length + extra_length;
    auto const tail = descriptor_length(entry);
    // The order matters, as each test keeps the next one's subtraction from wrapping. With the
    // directory at 1000, data at 200 and a 12-byte descriptor, a compressed size of 788 just fits
    // and 789 is refused.
    if (entry.data_offset > directory_start || entry.compressed_size > directory_start - entry.data_offset
        || tail > directory_start - entry.data_offset - entry.compressed_size)
        return std::unexpected(malformed("zip: an entry's data lies outside the archive"));
    return {};
}

// Takes each entry as a span from its local header to the end of its data and descriptor. Once
// they are sorted by start, comparing neighbours is enough. A span is at least 30 bytes long, so
// two central entries naming the same local header are caught too.
static std::expected<void, ZipError> refuse_overlaps(std::vector<EntryInfo> const& entries)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    spans.reserve(entries.size());
    for (auto const& entry : entries)
        spans.emplace_back(entry.local_header_offset, entry.data_offset + entry.compressed_size + descriptor_length(entry));
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) {
        // The end is exclusive: after a span of 0 to 130, an entry at 130 passes and one at 120 is
        // refused.
        if (spans[i].first < spans[i - 1].second)
            return std::unexpected(malformed("zip: entries overlap"));
    }
    return {};
}

std::expected<std::unique_ptr<Reader>, ZipError> Reader::open(Source const& source)
{
    auto const location = locate_central_directory(source);
    if (!location)
        return std::unexpected(location.error());
    // The central headers come through one window over the directory; the local headers lie between the entries'
    // data and are read one at a time.
    SourceWindow directory(source, location->start, location->end);
    std::vector<EntryInfo> entries;
    std::uint64_t at = location->start;
    // Ends for certain, since `next` moves on by at least 46 bytes and never beyond location->end.
    while (at < location->end) {
        // Each header takes at least 46 bytes, so a count past this is already a lie.
        if (entries.size() >= location->entries)
            return std::unexpected(malformed("zip: more central headers than the end record declares"));
        auto header = read_central_header(directory, at, *location);
        if (!header)
            return std::unexpected(header.error());
        // Must come before refuse_overlaps(), which needs the data_offset set here.
        auto checked = check_local_header(source, header->entry, location->start);
        if (!checked)
            return std::unexpected(checked.error());
        entries.push_back(std::move(header->entry));
        at = header->next;
    }
    if (entries.size() != location->entries)
        return std::unexpected(malformed("zip: fewer central headers than the end record declares"));
    auto separate = refuse_overlaps(entries);
    if (!separate)
        return std::unexpected(separate.error());
    return std::unique_ptr<Reader>(new Reader(source, std::move(entries)));
}

Reader::Reader(Source const& source, std::vector<EntryInfo> entries)
    : m_source(source)
    , m_entries(std::move(entries))
{
}

// Compares names byte for byte, one after the other, so the cost grows with the number of entries.
// If a name occurs twice, the first in directory order wins. The index is the one open_entry()
// takes.
std::optional<std::size_t> Reader::find(std::string_view name) const
{
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].name == name)
            return i;
    }
    return std::nullopt;
}

struct EntryStream::State {
    Source const* source = nullptr;
    EntryInfo entry;
    std::uint64_t consumed = 0; // compressed bytes taken from the source
    // Covers the uncompressed bytes handed out so far.
    std::uint32_t crc = 0;
    // Set only after the closing checks have passed; from then on read() returns 0 at once.
    bool ended = false;
    // Deflated entries only.
    bool inflating = false;
    // zlib has reported the end of the deflate stream. The closing checks may still be due, which
    // is why this is kept apart from `ended`.
    bool stream_end = false;
    // Points into `input`, and zlib's own state points back at this struct, so a State must not be
    // moved or copied once inflating; it stays behind a unique_ptr.
    z_stream z {};
    std::vector<std::uint8_t> input;

    ~State()
    {
        // `inflating` is set only after inflateInit2 succeeded, so inflateEnd is not called on a
        // stream that was never set up.
        if (inflating)
            inflateEnd(&z);
    }
};

EntryStream::EntryStream(std::unique_ptr<State> state) : m_state(std::move(state)) {}
// Has to stand below the definition of State, which unique_ptr needs in full to delete it.
EntryStream::~EntryStream() = default;

std::expected<std::unique_ptr<EntryStream>, ZipError> Reader::open_entry(std::size_t index) const
{
    if (index >= m_entries.size())
        return std::unexpected(malformed("zip: no such entry"));
    auto state = std::make_unique<EntryStream::State>();
    state->source = &m_source;
    // A copy, so reading does not depend on the reader's entry list.
    state->entry = m_entries[index];
    if (state->entry.method == 8) {
        // Negative window bits: raw deflate data, as a ZIP entry holds it.
        if (inflateInit2(&state->z, -MAX_WBITS) != Z_OK)
            return std::unexpected(ZipError { .kind = ZipErrorKind::Compression, .message = "zip: inflate init failed" });
        state->inflating = true;
        state->input.resize(INPUT_CHUNK);
    }
    return std::unique_ptr<EntryStream>(new EntryStream(std::move(state)));
}

static std::expected<void, ZipError> check_data_descriptor(EntryStream::State const& state)
{
    auto const& entry = state.entry;
    auto at = entry.data_offset + entry.compressed_size;
    std::array<std::uint8_t, 24> fields {};
    std::size_t const wanted = entry.zip64 ? 20 : 12;
    auto const source_size = state.source->size();
    // The signature is optional; when present the fields follow it.
    std::array<std::uint8_t, 4> first {};
    if (!state.source->read_at(at, first))
        return std::unexpected(malformed("zip: the data descriptor is missing"));
    // The four bytes just read are either the signature or already the CRC. The signature is
    // stepped over only if the fields still fit behind it: for a plain entry with `at` = 500 they
    // would run from 504 to 516, so the source must have at least 516 bytes.
    if (read_u32(first.data()) == DATA_DESCRIPTOR_SIG && at + 4 + wanted <= source_size)
        at += 4;
    if (!state.source->read_at(at, std::span(fields.data(), wanted)))
        return std::unexpected(malformed("zip: the data descriptor is missing"));
    auto const* d = fields.data();
    // The CRC is at 0 and the compressed size at 4; the uncompressed size follows at 8, or at 12
    // when the sizes are 8 bytes wide.
    std::uint64_t const compressed = entry.zip64 ? read_u64(d + 4) : read_u32(d + 4);
    std::uint64_t const uncompressed = entry.zip64 ? read_u64(d + 12) : read_u32(d + 8);
    if (read_u32(d) != entry.crc || compressed != entry.compressed_size || uncompressed != entry.uncompressed_size)
        return std::unexpected(malformed("zip: the data descriptor disagrees with its central entry"));
    return {};
}

// Runs the closing checks and returns the 0 that tells the caller the entry is complete. On an
// error `ended` stays false, so another read() comes back here instead of reporting a normal end.
static std::expected<std::size_t, ZipError> end_of_entry(EntryStream::State& state)
{
    if (state.inflating && (!state.stream_end || state.z.avail_in != 0 || state.consumed != state.entry.compressed_size))
        return std::unexpected(malformed("zip: the deflate data ends before the entry's compressed size"));
    if (state.crc != state.entry.crc)
        return std::unexpected(malformed("zip: CRC-32 mismatch"));
    if (state.entry.has_data_descriptor()) {
        auto described = check_data_descriptor(state);
        if (!described)
            return std::unexpected(described.error());
    }
    state.ended = true;
    return 0;
}

static std::expected<std::size_t, ZipError> read_stored(EntryStream::State& state, std::span<std::uint8_t> out)
{
    auto const left = state.entry.compressed_size - state.consumed;
    auto const n = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
    // read() has already turned away an empty `out`, so n is 0 only when no stored bytes are left.
    // An entry without data gets here on its first read.
    if (n == 0)
        return end_of_entry(state);
    if (!state.source->read_at(state.entry.data_offset + state.consumed, out.first(n)))
        return std::unexpected(ZipError { .kind = ZipErrorKind::Input, .message = "zip: the archive cannot be read" });
    // Moves on only after the read worked, so a failed read leaves position and CRC as they were.
    state.consumed += n;
    state.crc = crc32_update(state.crc, out.first(n));
    return n;
}

static std::expected<std::size_t, ZipError> read_deflated(EntryStream::State& state, std::span<std::uint8_t> out)
{
    auto& z = state.z;
    // Goes round again while inflate yields nothing, since a 0 returned in the middle would look
    // like the end of the entry.
    for (;;) {
        // inflate can deliver the last bytes together with the stream's end. Those bytes are
        // returned first, and the next call gets here for the closing checks.
        if (state.stream_end) {
            // Compressed bytes left after the stream's end are data the entry does not account for.
            if (z.avail_in != 0 || state.consumed != state.entry.compressed_size)
                return std::unexpected(malformed("zip: the deflate data ends before the entry's compressed size"));
            return end_of_entry(state);
        }
        if (z.avail_in == 0) {
            auto const left = state.entry.compressed_size - state.consumed;
            if (left == 0)
                return std::unexpected(malformed("zip: the deflate data runs past the entry's compressed size"));
            // Cut off at the entry's compressed size, so inflate is not fed the descriptor or the
            // next header. An entry of 150000 compressed bytes comes in as 65536, 65536 and 18928.
            auto const n = static_cast<std::size_t>(std::min<std::uint64_t>(left, state.input.size()));
            if (!state.source->read_at(state.entry.data_offset + state.consumed, std::span(state.input.data(), n)))
                return std::unexpected(ZipError { .kind = ZipErrorKind::Input, .message = "zip: the archive cannot be read" });
            state.consumed += n;
            z.next_in = state.input.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out.data();
        // zlib counts output in a uInt, so a larger span is filled only in part and the caller
        // reads on.
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
        // Z_BUF_ERROR only says that this call could make no progress, so it is not taken for
        // damaged data.
        int const code = inflate(&z, Z_NO_FLUSH);
        if (code == Z_STREAM_END)
            state.stream_end = true;
        else if (code != Z_OK && code != Z_BUF_ERROR)
            return std::unexpected(malformed("zip: damaged deflate data"));
        auto const produced = static_cast<std::size_t>(z.next_out - out.data());
        if (produced > 0) {
            state.crc = crc32_update(state.crc, out.first(produced));
            return produced;
        }
        if (out.empty())
            return 0;
    }
}

std::expected<std::size_t, ZipError> EntryStream::read(std::span<std::uint8_t> out)
{
    auto& state = *m_state;
    if (state.ended)
        return 0;
    // Without this, read_stored() would take the empty span for the end of the entry. A 0 returned
    // here says nothing about how much is left.
    if (out.empty())
        return 0;
    if (state.inflating)
        return read_deflated(state, out);
    return read_stored(state, out);
}

} // namespace zip
