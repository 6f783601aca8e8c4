/*
 * Both forms of validate wrap their input as a zip::Source, run the same walk over the central
 * headers, and rewind the input only once that walk has succeeded. The walk steps from header to
 * header and must land exactly on the directory's end.
 */
#include "template_package_broker/package/zip_metadata.h"

#include "support/str_cat.h"
#include "template_package_broker/foundation/package_errors.h"
#include "zip/end_records.h"
#include "zip/source_window.h"

#include <sys/stat.h>
#include <unistd.h>

namespace template_package_broker::package::zip_metadata {

std::string invalid() { return std::string(INVALID_ZIP); }

static std::expected<zip::FileSource, std::string> metadata_file_source(int fd)
{
    struct stat info {};
    // st_size is signed: a negative value cast to unsigned would pass for an enormous file.
    if (::fstat(fd, &info) != 0 || info.st_size < 0)
        return std::unexpected(invalid());
    return zip::FileSource(fd, static_cast<std::uint64_t>(info.st_size));
}

// The end records, then a walk over the central headers that keeps nothing but the count. The headers are read
// through one window over the directory, so a directory of many entries costs a few large reads.
static std::expected<void, std::string> validate_source(zip::Source const& source)
{
    auto const location = zip::locate_central_directory(source);
    if (!location)
        return std::unexpected(invalid());
    zip::SourceWindow directory(source, location->start, location->end);
    std::uint64_t at = location->start;
    std::uint64_t count = 0;
    while (at != location->end) {
        // Subtracting cannot wrap, since the check of the whole header below keeps the position
        // from passing the end.
        if (location->end - at < zip::CENTRAL_HEADER_FIXED)
            return std::unexpected(invalid());
        std::array<std::uint8_t, 46> header {};
        if (!directory.read_at(at, header) || zip::read_u32(header.data()) != zip::CENTRAL_HEADER_SIG)
            return std::unexpected(invalid());
        // Name, extra field and comment follow the fixed part: lengths 13, 28 and 0 put the next
        // header 41 bytes beyond it.
        std::uint64_t const whole = zip::CENTRAL_HEADER_FIXED + zip::read_u16(header.data() + 28)
            + zip::read_u16(header.data() + 30) + zip::read_u16(header.data() + 32);
        if (location->end - at < whole)
            return std::unexpected(invalid());
        ++count;
        // Stops at the first header over the limit, so the error reports 200001 however many
        // follow.
        if (count > MAX_CENTRAL_ENTRIES)
            return std::unexpected(str_cat(METADATA_ENTRY_COUNT_EXCEEDED, ":", count, ":", MAX_CENTRAL_ENTRIES));
        at += whole;
    }
    // An empty directory skips the loop and passes only if the end records count 0 entries.
    if (count != location->entries)
        return std::unexpected(invalid());
    return {};
}

std::expected<void, std::string> validate(int fd)
{
    auto const source = metadata_file_source(fd);
    if (!source)
        return std::unexpected(source.error());
    auto checked = validate_source(*source);
    if (!checked)
        return checked;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return std::unexpected(invalid());
    return {};
}

std::expected<void, std::string> validate(ByteString& source)
{
    auto checked = validate_source(zip::BytesSource(source.bytes));
    if (!checked)
        return checked;
    source.position = 0;
    return {};
}

} // namespace template_package_broker::package::zip_metadata
