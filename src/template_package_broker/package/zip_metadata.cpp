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
    if (::fstat(fd, &info) != 0 || info.st_size < 0)
        return std::unexpected(invalid());
    return zip::FileSource(fd, static_cast<std::uint64_t>(info.st_size));
}

template <std::size_t N>
static std::expected<Record<N>, std::string> metadata_record_at(zip::Source const& source, std::uint64_t offset)
{
    Record<N> record {};
    if (!source.read_at(offset, record))
        return std::unexpected(invalid());
    return record;
}

template <std::size_t N>
static std::expected<Record<N>, std::string> metadata_fd_record_at(int fd, std::uint64_t offset)
{
    auto const source = metadata_file_source(fd);
    if (!source)
        return std::unexpected(source.error());
    return metadata_record_at<N>(*source, offset);
}

std::expected<Record<46>, std::string> read_central_header_at(int fd, std::uint64_t offset)
{
    return metadata_fd_record_at<46>(fd, offset);
}
std::expected<Record<46>, std::string> read_central_header_at(ByteString const& source, std::uint64_t offset)
{
    return metadata_record_at<46>(zip::BytesSource(source.bytes), offset);
}
std::expected<Record<20>, std::string> read_locator_at(int fd, std::uint64_t offset)
{
    return metadata_fd_record_at<20>(fd, offset);
}
std::expected<Record<20>, std::string> read_locator_at(ByteString const& source, std::uint64_t offset)
{
    return metadata_record_at<20>(zip::BytesSource(source.bytes), offset);
}
std::expected<Record<56>, std::string> read_zip64_end_at(int fd, std::uint64_t offset)
{
    return metadata_fd_record_at<56>(fd, offset);
}
std::expected<Record<56>, std::string> read_zip64_end_at(ByteString const& source, std::uint64_t offset)
{
    return metadata_record_at<56>(zip::BytesSource(source.bytes), offset);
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
        if (location->end - at < zip::CENTRAL_HEADER_FIXED)
            return std::unexpected(invalid());
        Record<46> header {};
        if (!directory.read_at(at, header) || zip::read_u32(header.data()) != zip::CENTRAL_HEADER_SIG)
            return std::unexpected(invalid());
        std::uint64_t const whole = zip::CENTRAL_HEADER_FIXED + zip::read_u16(header.data() + 28)
            + zip::read_u16(header.data() + 30) + zip::read_u16(header.data() + 32);
        if (location->end - at < whole)
            return std::unexpected(invalid());
        ++count;
        if (count > MAX_CENTRAL_ENTRIES)
            return std::unexpected(str_cat(METADATA_ENTRY_COUNT_EXCEEDED, ":", count, ":", MAX_CENTRAL_ENTRIES));
        at += whole;
    }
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
