/*
 * Turns a folder tree into a ZIP archive in two passes. The first walks the tree into a list of
 * package paths and file paths, sorts it and writes the entries in that order, taking deflated
 * data from worker threads if there are any and streaming the files itself otherwise. The second
 * opens the finished archive, compares each entry's sizes with the ratio limit and, if one exceeds
 * it, writes a sibling with such entries stored and the others copied raw, which then takes the
 * archive's place. The workers refer to the list without copying it, so it must not change while
 * they run. Cancellation is checked in the first pass only.
 */
#include "template_package_broker/building/package_zip.h"

#include "file_system/file_system.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"
#include "zip/deflate_blocks.h"
#include "zip/entry_compressor.h"
#include "zip/reader.h"
#include "zip/sink.h"
#include "zip/source.h"
#include "zip/writer.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>

namespace template_package_broker {

namespace fs = std::filesystem;

static constexpr std::uint64_t MAX_COMPRESSION_RATIO = 100;

std::string stage_failed_error(SystemError const& error) { return stage_failed_text(error.error_number); }

void discard_io_error(SystemError const&) {}

// The comparison is strict: 10 compressed bytes allow 1000 uncompressed, and 1001 exceed the
// limit. Zero compressed bytes count as one, so the ceiling is never below 100 and an empty entry
// never exceeds it.
bool exceeds_ratio_limit(std::uint64_t uncompressed, std::uint64_t compressed)
{
    std::uint64_t ceiling = 0;
    // A product that overflows is larger than any 64-bit size, so no uncompressed size could
    // exceed it and false is the exact answer.
    if (__builtin_mul_overflow(MAX_COMPRESSION_RATIO, std::max<std::uint64_t>(compressed, 1), &ceiling))
        return false;
    return uncompressed > ceiling;
}

// The bare unexpected converts to an expected of any value type, so functions with different
// results can all return it. It carries the code alone, without a cause.
static std::unexpected<std::string> package_zip_failed() { return std::unexpected(std::string(STAGE_FAILED)); }

// Both passes take their entry options from here, so a stored entry differs from a deflated one
// only in its method. The date packs year, month and day as DOS does: 0x0021 is day 1 plus month 1
// shifted by 5 bits, with year 0 meaning 1980. A real file time here would make the archive's
// bytes vary from build to build.
static zip::EntryOptions package_entry_options(zip::Method method)
{
    return zip::EntryOptions { .method = method,
        .level = zip::DEFLATE_LEVEL_6,
        .unix_mode = zip::REGULAR_FILE_MODE,
        .modified = { .date = 0x0021, .time = 0x0000 } };
}

namespace building::write_package_zip_detail {

// NB: The folder's package path is carried down, so an entry's is its folder's joined to its name and normalised,
// as relative_package_path gives it, without taking the two whole paths apart again for every file.
static std::expected<void, std::string> walk_below(
    fs::path const& folder, std::string const& prefix, PackageZipEntries& entries)
{
    if (auto checked = foundation::execution_cancel::check(); !checked)
        return checked;
    auto const listed = file_system::list_directory(folder);
    if (!listed)
        return package_zip_failed();
    for (auto const& entry : *listed) {
        if (auto checked = foundation::execution_cancel::check(); !checked)
            return checked;
        auto path = folder / entry.name;
        // Links are refused before their name is checked or their target looked at, so the walk
        // cannot leave the package folder or run in a circle through one.
        if (entry.kind == file_system::EntryKind::Link)
            return std::unexpected(std::string(SYMLINK_FORBIDDEN));
        auto package_path = package::package_path::child_package_path(prefix, entry.name);
        if (!package_path)
            return std::unexpected(std::move(package_path.error()));
        // A directory only adds its prefix to the paths below it and gets no entry itself, so an
        // empty directory leaves no trace in the archive.
        if (entry.kind == file_system::EntryKind::Directory) {
            if (auto walked = walk_below(path, *package_path, entries); !walked)
                return walked;
            continue;
        }
        entries.emplace_back(std::move(*package_path), std::move(path));
    }
    return {};
}

std::expected<void, std::string> walk(fs::path const& root, fs::path const& folder, PackageZipEntries& entries)
{
    if (auto checked = foundation::execution_cancel::check(); !checked)
        return checked;
    // The prefix is worked out once from the two whole paths; below this point each level extends
    // it by one name.
    auto const prefix = package::package_path::folder_package_path(root, folder);
    if (!prefix)
        return std::unexpected(prefix.error());
    return walk_below(folder, *prefix, entries);
}

} // namespace building::write_package_zip_detail

// The file's bytes into the open entry through the archive's one copy buffer, checking cancellation before and
// after every read.
static std::expected<void, std::string> stream_file_into_package_zip(
    zip::Writer& writer, fs::path const& path, std::span<char> buffer)
{
    // The file is opened without following links, since the path may have been replaced by one
    // after the walk saw a regular file.
    auto source = file_system::open_no_follow(path, file_system::Access::Read);
    if (!source)
        return package_zip_failed();
    for (;;) {
        if (auto checked = foundation::execution_cancel::check(); !checked)
            return checked;
        auto const got = file_system::read_some(*source, buffer);
        if (!got)
            return package_zip_failed();
        // This check comes before the test for the end of the file, so a cancel that arrives
        // during the last read is still reported. An empty file ends on its first read with
        // nothing written.
        if (auto checked = foundation::execution_cancel::check(); !checked)
            return checked;
        if (*got == 0)
            return {};
        if (!writer.write(std::span(reinterpret_cast<std::uint8_t const*>(buffer.data()), *got)))
            return package_zip_failed();
    }
}

// The deflated blocks of entry `index` into one entry, in order, as the workers finish them.
static std::expected<void, std::string> join_blocks_into_package_zip(
    zip::Writer& writer, PackageZipDeflation& deflation, std::size_t index, std::string const& name)
{
    // The entry is opened before its checksum and size are known, because both are summed up while
    // the blocks arrive; finishing the entry supplies them.
    if (!writer.start_precompressed_entry(name, package_entry_options(zip::Method::Deflated)))
        return package_zip_failed();
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    for (;;) {
        if (auto checked = foundation::execution_cancel::check(); !checked)
            return checked;
        auto block = deflation.take_block(index);
        if (!block)
            return std::unexpected(std::move(block.error()));
        auto const& deflated = block->deflated;
        // Joining needs the length of the block being appended as well as its checksum, and it
        // depends on order, so blocks must be joined as they lie in the file. The start value 0 is
        // the checksum of no bytes. Blocks of 5 and 3 bytes leave a size of 8.
        crc = zip::crc32_join(crc, deflated.crc, deflated.uncompressed_size);
        size += deflated.uncompressed_size;
        if (!writer.write_precompressed(deflated.bytes))
            return package_zip_failed();
        // The loop must run up to the block marked last: it closes the deflate stream, and the
        // next entry may be taken only when this one's blocks are all consumed.
        if (block->last)
            break;
    }
    if (!writer.finish_precompressed_entry(crc, size))
        return package_zip_failed();
    return {};
}

// NB: With workers, an entry's file is read and deflated on a worker and only written here, in order, whole or
// block by block; a file the workers leave (not a regular file, or grown past what a worker holds) is streamed
// here as without workers.
static std::expected<void, std::string> write_package_zip_entries(PackageZipEntries const& entries,
    file_system::HeldFolder const& folder, std::string const& archive, PackageZipWorkers const& workers)
{
    // The mode applies to the archive file itself, readable by its owner only. The mode recorded
    // for the entries inside is set separately in their options.
    auto created = folder.create_file(archive, 0600);
    if (!created)
        return package_zip_failed();
    zip::FileSink sink(std::move(*created));
    zip::Writer writer(sink);
    // Never zero-filled: each read says how much of it holds the file's bytes.
    auto const buffer = std::make_unique_for_overwrite<char[]>(foundation::execution_cancel::CHUNK_BYTES);
    // Declared after the writer, so its workers are stopped and joined first on every way out.
    std::unique_ptr<PackageZipDeflation> deflation;
    // One worker or one entry gives nothing to do in parallel, so everything is streamed here. The
    // start returns null if no thread could be created, and the loop then takes the same path.
    if (workers.workers > 1 && entries.size() > 1)
        deflation = PackageZipDeflation::start(entries, workers);
    for (std::size_t index = 0; index < entries.size(); ++index) {
        auto const& [name, path] = entries[index];
        if (auto checked = foundation::execution_cancel::check(); !checked)
            return checked;
        if (deflation) {
            // Taken for every index without gaps, as the deflation expects entries in order. That
            // includes files left to the writer, which fall through to the streaming below after
            // this call.
            auto deflated = deflation->take(index);
            if (!deflated)
                return std::unexpected(std::move(deflated.error()));
            // A whole entry arrives with its compressed bytes complete, so one call writes it and
            // no entry stays open.
            if (auto const* whole = std::get_if<zip::CompressedEntry>(&*deflated)) {
                if (!writer.write_precompressed_entry(name, package_entry_options(zip::Method::Deflated), *whole))
                    return package_zip_failed();
                continue;
            }
            if (std::holds_alternative<DeflatedInBlocks>(*deflated)) {
                if (auto joined = join_blocks_into_package_zip(writer, *deflation, index, name); !joined)
                    return joined;
                continue;
            }
        }
        if (!writer.start_entry(name, package_entry_options(zip::Method::Deflated)))
            return package_zip_failed();
        if (auto streamed = stream_file_into_package_zip(writer, path, std::span(buffer.get(), foundation::execution_cancel::CHUNK_BYTES)); !streamed)
            return streamed;
        if (!writer.finish_entry())
            return package_zip_failed();
    }
    if (auto checked = foundation::execution_cancel::check(); !checked)
        return checked;
    // NB: The archive is never synced: every caller verifies it and then copies, uploads or stages it from its
    // work folder, which a crash leaves to the next start's sweep. The installed copy of an export is synced.
    if (!writer.finish() || !sink.write_held())
        return package_zip_failed();
    sink.close();
    return {};
}

namespace {

// The source reads through the file's descriptor and the reader through the source. Members are
// destroyed in reverse order, so the reader goes first and the file last; keep this order. Source
// and reader live on the heap, so moving the struct leaves the addresses they rely on unchanged.
struct PackageZipArchive {
    file_system::FileHandle file;
    std::unique_ptr<zip::FileSource> source;
    std::unique_ptr<zip::Reader> reader;
};

} // namespace

static std::expected<PackageZipArchive, std::string> open_package_zip(
    file_system::HeldFolder const& folder, std::string const& archive)
{
    PackageZipArchive opened;
    auto file = folder.open_file(archive, file_system::Access::Read);
    if (!file)
        return package_zip_failed();
    // The size is taken from the open handle, so it belongs to the very file the reader will
    // parse.
    auto const info = file_system::handle_info(*file);
    if (!info)
        return package_zip_failed();
    opened.file = std::move(*file);
    opened.source = std::make_unique<zip::FileSource>(opened.file.fd(), info->size);
    auto reader = zip::Reader::open(*opened.source);
    if (!reader)
        return package_zip_failed();
    opened.reader = std::move(*reader);
    return opened;
}

// The entry's inflated bytes into a new stored entry of the same name.
static std::expected<void, std::string> store_package_zip_entry(zip::Writer& writer, PackageZipArchive const& archive, std::size_t index)
{
    // The stream yields inflated bytes, which the stored entry takes unchanged. Its compressed
    // size then equals its uncompressed size, a ratio of 1:1, so it cannot exceed the limit again.
    auto stream = archive.reader->open_entry(index);
    if (!stream)
        return package_zip_failed();
    if (!writer.start_entry(archive.reader->entry(index).name, package_entry_options(zip::Method::Stored)))
        return package_zip_failed();
    std::array<std::uint8_t, foundation::execution_cancel::CHUNK_BYTES> buffer {};
    for (;;) {
        auto const got = (*stream)->read(buffer);
        if (!got)
            return package_zip_failed();
        if (*got == 0)
            break;
        if (!writer.write(std::span<std::uint8_t const>(buffer.data(), *got)))
            return package_zip_failed();
    }
    if (!writer.finish_entry())
        return package_zip_failed();
    return {};
}

static std::expected<void, std::string> rewrite_package_zip_into(PackageZipArchive const& archive,
    std::vector<bool> const& marked, file_system::HeldFolder const& folder, std::string const& temporary)
{
    auto created = folder.create_file(temporary, 0600);
    if (!created)
        return package_zip_failed();
    zip::FileSink sink(std::move(*created));
    zip::Writer writer(sink);
    // Entries go over in index order, marked or not, so the rewritten archive keeps the sorted
    // order of the first pass. The marks must have one element for each entry of the archive.
    for (std::size_t index = 0; index < archive.reader->entry_count(); ++index) {
        if (marked[index]) {
            if (auto stored = store_package_zip_entry(writer, archive, index); !stored)
                return stored;
            continue;
        }
        // Needs the source besides the entry, because the compressed bytes are read straight from
        // the old archive.
        if (!writer.copy_raw_entry(archive.reader->entry(index), *archive.source))
            return package_zip_failed();
    }
    // The writer finishes first, since finishing still sends bytes to the sink; only then can the
    // sink write out what it holds.
    if (!writer.finish() || !sink.write_held())
        return package_zip_failed();
    sink.close();
    return {};
}

// NB: Unmarked entries are copied as they are, never inflated and deflated again.
static std::expected<void, std::string> ratio_safe_rewrite(
    file_system::HeldFolder const& folder, std::string const& archive_name)
{
    auto archive = open_package_zip(folder, archive_name);
    if (!archive)
        return std::unexpected(std::move(archive.error()));
    std::vector<bool> marked(archive->reader->entry_count(), false);
    bool any = false;
    for (std::size_t index = 0; index < marked.size(); ++index) {
        auto const& entry = archive->reader->entry(index);
        // Uses the sizes recorded in the archive just written, so nothing has to be inflated to
        // decide.
        marked[index] = exceeds_ratio_limit(entry.uncompressed_size, entry.compressed_size);
        any = any || marked[index];
    }
    // With no entry over the limit the archive stays as first written, and no second file is
    // created.
    if (!any)
        return {};
    // Only the extension is replaced, and the missing dot is added: with a reference of "zip_1",
    // "package.zip" becomes "package.zip_1.ratio-safe". The sibling thus lies in the same folder,
    // where the rename below can put it in place.
    auto const temporary = fs::path(archive_name).replace_extension(opaque_ref("zip") + ".ratio-safe").string();
    auto rewritten = rewrite_package_zip_into(*archive, marked, folder, temporary);
    // The old archive is closed before it is removed, whether or not the rewrite succeeded. The
    // reader and the source still exist but read through this handle, so neither may be used from
    // here on.
    archive->file.close();
    if (!rewritten) {
        (void)folder.remove_file(temporary); // the rewrite's error is the one to report
        return rewritten;
    }
    // The rename is tried only if the removal succeeded. If either fails, the whole build fails.
    if (!folder.remove_file(archive_name)
        || !folder.rename(temporary, folder, archive_name, file_system::Replace::Existing)) {
        (void)folder.remove_file(temporary); // no ".ratio-safe" file outlives the build
        return package_zip_failed();
    }
    return {};
}

// The folder is passed as both root and start of the walk, so the package paths are relative to
// it. A failure can leave a partly written archive behind, which goes when the caller removes its
// work folder.
std::expected<void, std::string> write_package_zip(fs::path const& package_folder,
    file_system::HeldFolder const& archive_folder, std::string const& archive, PackageZipWorkers const& workers)
{
    PackageZipEntries entries;
    if (auto walked = building::write_package_zip_detail::walk(package_folder, package_folder, entries); !walked)
        return walked;
    // Strings compare byte by byte, so the order depends neither on the directory listing nor on
    // the locale: "B" comes before "a", and "a.txt" before "a/b" because the dot is 0x2E and the
    // slash 0x2F.
    std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    if (auto written = write_package_zip_entries(entries, archive_folder, archive, workers); !written)
        return written;
    return ratio_safe_rewrite(archive_folder, archive);
}

} // namespace template_package_broker
