// The writer on a file (positioned patches of the local headers, the held bytes written at the end) and the raw
// copy of entries between archives: the bytes match the in-memory archive, a raw copy of our own archive is the
// same archive again, and entries of an Info-ZIP archive keep their data, CRC, method, time and mode when copied.
#include "zip/reader.h"
#include "zip/sink.h"
#include "zip/source.h"
#include "zip/writer.h"

#include "support/file_text.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <random>

namespace {

namespace fs = std::filesystem;

std::span<std::uint8_t const> sink_test_bytes(std::string const& text)
{
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

struct SinkTestEntry {
    std::string name;
    std::string content;
    zip::Method method;
};

std::vector<SinkTestEntry> sink_test_entries()
{
    std::mt19937 random(3);
    std::string noise(200'000, '\0');
    for (auto& c : noise)
        c = static_cast<char>(random() % 16 + 'a');
    return {
        {"TEMPLATE.md", "# Title\n\nSteps.\n", zip::Method::Deflated},
        {"attachments/zeros.bin", std::string(1 << 20, '\0'), zip::Method::Stored},
        {"attachments/noise.txt", noise, zip::Method::Deflated},
        {"attachments/\xC3\xA9t\xC3\xA9.txt", "", zip::Method::Deflated},
    };
}

enum class SinkTestWriting { Whole, Streamed };

// Writes the entries with the package options into the sink and finishes the archive. Streamed, each entry's
// local header is patched once its content is in, which lands in the sink's buffer or in the file.
void write_sink_test_archive(zip::Sink& sink, std::vector<SinkTestEntry> const& entries,
                             SinkTestWriting writing = SinkTestWriting::Whole)
{
    zip::Writer writer(sink);
    for (auto const& entry : entries) {
        zip::EntryOptions const options{.method = entry.method, .level = zip::DEFLATE_LEVEL_6};
        if (writing == SinkTestWriting::Whole) {
            ASSERT_TRUE(writer.add_entry(entry.name, sink_test_bytes(entry.content), options).has_value());
            continue;
        }
        ASSERT_TRUE(writer.start_entry(entry.name, options).has_value());
        auto const content = sink_test_bytes(entry.content);
        for (std::size_t at = 0; at < content.size(); at += 100'000)
            ASSERT_TRUE(writer.write(content.subspan(at, std::min<std::size_t>(100'000, content.size() - at))).has_value());
        ASSERT_TRUE(writer.finish_entry().has_value());
    }
    ASSERT_TRUE(writer.finish().has_value());
}

// The archive copied entry by entry, raw, into memory.
std::vector<std::uint8_t> raw_copy_of(std::vector<std::uint8_t> const& archive)
{
    zip::BytesSource source(archive);
    auto reader = zip::Reader::open(source);
    EXPECT_TRUE(reader.has_value());
    zip::MemorySink sink;
    zip::Writer writer(sink);
    for (std::size_t index = 0; reader && index < (*reader)->entry_count(); ++index)
        EXPECT_TRUE(writer.copy_raw_entry((*reader)->entry(index), source).has_value());
    EXPECT_TRUE(writer.finish().has_value());
    return sink.take();
}

std::vector<std::uint8_t> file_bytes(fs::path const& path)
{
    auto const text = test_support::file_text(path);
    return {text.begin(), text.end()};
}

TEST(ZipFileSink, FileArchiveMatchesTheMemoryArchive)
{
    // Entries around the sink's one-megabyte buffer: the patch of a header still held, and of one written out.
    auto entries = sink_test_entries();
    entries.push_back({"attachments/held.txt", std::string(300'000, 'h'), zip::Method::Stored});
    entries.push_back({"attachments/over.bin", std::string((1 << 20) + 3'000, 'o'), zip::Method::Stored});
    entries.push_back({"last.md", "end\n", zip::Method::Deflated});
    for (auto writing : {SinkTestWriting::Whole, SinkTestWriting::Streamed}) {
        SCOPED_TRACE(writing == SinkTestWriting::Whole ? "whole entries" : "streamed entries");
        test_support::TempDir folder;
        zip::MemorySink memory;
        write_sink_test_archive(memory, entries, writing);

        auto const path = folder / "archive.zip";
        auto created = file_system::create_new(path, 0644);
        ASSERT_TRUE(created.has_value());
        zip::FileSink file(std::move(*created));
        write_sink_test_archive(file, entries, writing);
        ASSERT_TRUE(file.write_held().has_value());
        file.close();

        EXPECT_TRUE(file_bytes(path) == memory.bytes()) << "the file sink's patches must land where the memory sink's do";
        auto tested = test_support::run_program({"/usr/bin/unzip", "-tq", path.string()});
        EXPECT_EQ(tested.exit_code, 0) << tested.out;
    }
}

TEST(ZipFileSink, RawCopyOfOurArchiveIsTheSameArchive)
{
    zip::MemorySink memory;
    write_sink_test_archive(memory, sink_test_entries());
    EXPECT_TRUE(raw_copy_of(memory.bytes()) == memory.bytes());
}

TEST(ZipFileSink, RawCopyKeepsAForeignEntryIntact)
{
    test_support::TempDir folder;
    test_support::write_file(folder / "in" / "script.sh", std::string(5000, 'x') + "\necho done\n");
    fs::permissions(folder / "in" / "script.sh", fs::perms(0755));
    auto made = test_support::run_program({"/bin/sh", "-c", "cd '" + (folder / "in").string() + "' && zip -q -X ../foreign.zip script.sh"});
    ASSERT_EQ(made.exit_code, 0) << made.out;

    auto const foreign = file_bytes(folder / "foreign.zip");
    auto const copied = raw_copy_of(foreign);
    test_support::write_file(folder / "copy.zip", std::string(copied.begin(), copied.end()));

    zip::BytesSource before(foreign);
    zip::BytesSource after(copied);
    auto original = zip::Reader::open(before);
    auto copy = zip::Reader::open(after);
    ASSERT_TRUE(original && copy);
    auto const& a = (*original)->entry(0);
    auto const& b = (*copy)->entry(0);
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.method, 8);
    EXPECT_EQ(b.crc, a.crc);
    EXPECT_EQ(b.compressed_size, a.compressed_size);
    EXPECT_EQ(b.uncompressed_size, a.uncompressed_size);
    EXPECT_EQ(b.dos_date, a.dos_date);
    EXPECT_EQ(b.dos_time, a.dos_time);
    EXPECT_EQ(b.unix_mode(), std::optional<std::uint32_t>(0100755));
    auto content = test_support::run_program({"/usr/bin/unzip", "-p", (folder / "copy.zip").string(), "script.sh"});
    EXPECT_EQ(content.out, std::string(5000, 'x') + "\necho done\n");
}

} // namespace
