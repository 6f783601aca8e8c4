/*
 * Finds the central directory of a ZIP archive by working back from its end. find_end_record
 * searches the tail for the end record; locate_central_directory then looks just before it for a
 * ZIP64 locator and, if there is one, leaves the rest to zip64_location. Both paths compute the
 * directory's start from its end and size, and report as shift how far that lies past the declared
 * offset. Sizes and offsets are checked before they are subtracted.
 */
#include "zip/end_records.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace zip {

static constexpr std::uint32_t END_RECORD_SIG = 0x06054b50;
static constexpr std::uint32_t ZIP64_LOCATOR_SIG = 0x07064b50;
static constexpr std::uint32_t ZIP64_END_RECORD_SIG = 0x06064b50;
static constexpr std::uint64_t END_RECORD_FIXED = 22;
static constexpr std::uint64_t ZIP64_LOCATOR_SIZE = 20;
static constexpr std::uint64_t ZIP64_END_RECORD_READ = 56;
// The comment's length is a 16-bit field, so the record starts at most 22 + 65,535 = 65,557 bytes
// from the end when nothing follows the comment.
static constexpr std::uint64_t MAX_END_SEARCH = END_RECORD_FIXED + 0xFFFF;

std::uint16_t read_u16(std::uint8_t const* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

std::uint32_t read_u32(std::uint8_t const* at)
{
    // Widened before shifting: a top byte of 0x80 or more shifted by 24 as an int would reach the
    // sign bit.
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8)
        | (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::uint64_t read_u64(std::uint8_t const* at)
{
    return static_cast<std::uint64_t>(read_u32(at)) | (static_cast<std::uint64_t>(read_u32(at + 4)) << 32);
}

ZipError malformed(char const* what) { return ZipError { .kind = ZipErrorKind::Malformed, .message = what }; }

static ZipError unreadable() { return ZipError { .kind = ZipErrorKind::Input, .message = "zip: the archive cannot be read" }; }

struct EndRecordSpan {
    std::uint64_t position = 0;
    std::array<std::uint8_t, END_RECORD_FIXED> fields {};
};

static std::expected<EndRecordSpan, ZipError> find_end_record(Source const& source)
{
    auto const length = source.size();
    auto const tail_size = std::min<std::uint64_t>(length, MAX_END_SEARCH);
    std::vector<std::uint8_t> tail(tail_size);
    if (!source.read_at(length - tail_size, tail))
        return std::unexpected(unreadable());
    // Has to precede the loop, whose unsigned start value would wrap for a shorter archive.
    if (length < END_RECORD_FIXED)
        return std::unexpected(malformed("zip: the archive is shorter than an end record"));
    // The last signature whose comment fits wins; bytes after the comment are allowed.
    for (std::uint64_t p = tail_size - END_RECORD_FIXED + 1; p-- > 0;) {
        auto const* at = tail.data() + p;
        if (read_u32(at) != END_RECORD_SIG)
            continue;
        if (p + END_RECORD_FIXED + read_u16(at + 20) > tail_size)
            continue;
        // For an archive of 100,000 bytes the tail starts at 34,443, so p = 65,535 gives position
        // 99,978.
        EndRecordSpan found { .position = length - tail_size + p };
        std::copy_n(at, END_RECORD_FIXED, found.fields.begin());
        return found;
    }
    return std::unexpected(malformed("zip: no end of central directory record"));
}

static std::expected<CentralDirectoryLocation, ZipError> zip64_location(
    Source const& source, std::uint64_t end_position, std::array<std::uint8_t, ZIP64_LOCATOR_SIZE> const& locator)
{
    if (read_u32(locator.data() + 4) != 0 || read_u32(locator.data() + 16) != 1)
        return std::unexpected(malformed("zip: multi-disk archives are not read"));
    auto const length = source.size();
    // Taken as an absolute position in the source; no shift is applied to it.
    auto const record_at = read_u64(locator.data() + 8);
    auto const last_fit = length < ZIP64_END_RECORD_READ ? 0 : length - ZIP64_END_RECORD_READ;
    if (record_at > last_fit)
        return std::unexpected(malformed("zip: the ZIP64 end record lies outside the archive"));
    std::array<std::uint8_t, ZIP64_END_RECORD_READ> record {};
    if (!source.read_at(record_at, record))
        return std::unexpected(unreadable());
    auto const* r = record.data();
    // The size field leaves out the signature and itself, 12 bytes, so the 56 bytes read here
    // match a value of 44, the smallest accepted.
    auto const record_size = read_u64(r + 4);
    if (read_u32(r) != ZIP64_END_RECORD_SIG || record_size < 44)
        return std::unexpected(malformed("zip: bad ZIP64 end record"));
    // The first test keeps the sum from wrapping. A record at 1,000 with size 44 ends at 1,056,
    // where the locator must begin, so the end record is at 1,076; a longer record passes if it
    // too ends at the locator.
    if (record_size > std::numeric_limits<std::uint64_t>::max() - 12 - record_at
        || record_at + record_size + 12 != end_position - ZIP64_LOCATOR_SIZE)
        return std::unexpected(malformed("zip: the ZIP64 end record does not end at its locator"));
    if (read_u32(r + 16) != 0 || read_u32(r + 20) != 0)
        return std::unexpected(malformed("zip: multi-disk archives are not read"));
    if (read_u64(r + 24) != read_u64(r + 32))
        return std::unexpected(malformed("zip: the ZIP64 entry counts differ"));
    auto const directory_size = read_u64(r + 40);
    if (record_at < directory_size)
        return std::unexpected(malformed("zip: the central directory is larger than the space before it"));
    auto const start = record_at - directory_size;
    auto const declared = read_u64(r + 48);
    if (declared > start)
        return std::unexpected(malformed("zip: the central directory offset lies past the directory"));
    return CentralDirectoryLocation {
        .start = start, .end = record_at, .entries = read_u64(r + 32), .shift = start - declared
    };
}

std::expected<CentralDirectoryLocation, ZipError> locate_central_directory(Source const& source)
{
    auto const found = find_end_record(source);
    if (!found)
        return std::unexpected(found.error());
    auto const* e = found->fields.data();
    auto const end_position = found->position;
    if (read_u16(e + 4) != 0 || read_u16(e + 6) != 0)
        return std::unexpected(malformed("zip: multi-disk archives are not read"));
    if (end_position >= ZIP64_LOCATOR_SIZE) {
        std::array<std::uint8_t, ZIP64_LOCATOR_SIZE> locator {};
        if (!source.read_at(end_position - ZIP64_LOCATOR_SIZE, locator))
            return std::unexpected(unreadable());
        // The locator, not the marker values, decides for ZIP64: once its signature is found, the
        // end record's own counts, size and offset go unused.
        if (read_u32(locator.data()) == ZIP64_LOCATOR_SIG)
            return zip64_location(source, end_position, locator);
    }
    auto const total = read_u16(e + 10);
    auto const directory_size = read_u32(e + 12);
    auto const declared = read_u32(e + 16);
    // A field at its maximum says that the real value is in the ZIP64 record, so without a locator
    // it is refused, even for exactly 65,535 entries.
    if (total == 0xFFFF || directory_size == 0xFFFFFFFF || declared == 0xFFFFFFFF)
        return std::unexpected(malformed("zip: ZIP64 marker values without a ZIP64 locator"));
    if (read_u16(e + 8) != total)
        return std::unexpected(malformed("zip: the entry counts differ"));
    if (end_position < directory_size)
        return std::unexpected(malformed("zip: the central directory is larger than the space before it"));
    // With the end record at 5,000, a directory of 1,000 bytes and a declared offset of 3,500,
    // start is 4,000 and shift 500, as when 500 bytes were put before the archive. An empty
    // archive of 22 zero-filled bytes after the signature's four gives 0 for start, end, entries
    // and shift.
    auto const start = end_position - directory_size;
    if (declared > start)
        return std::unexpected(malformed("zip: the central directory offset lies past the directory"));
    return CentralDirectoryLocation { .start = start, .end = end_position, .entries = total, .shift = start - declared };
}

} // namespace zip
