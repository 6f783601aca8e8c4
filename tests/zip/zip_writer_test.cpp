/*
 * Builds archives in memory through the writer and checks them by their raw bytes, through the
 * reader and with the system's unzip. The same samples go in as streamed chunks, as entries
 * compressed beforehand and as blocks deflated apart, and the routes must give identical archives.
 * The random contents use fixed seeds, which keeps such byte comparisons repeatable. An entry is
 * started, fed and finished before the next one, and the archive is finished last; the closing
 * tests check what the writer answers when limits or that order are broken.
 */
#include "zip/writer.h"

#include "zip/deflate_blocks.h"
#include "zip/entry_compressor.h"
#include "zip/reader.h"
#include "zip/source.h"

#include "support/program_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Takes the arguments by value because the program's path is put in front of them.
test_support::ProgramRun unzip(std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/bin/unzip");
    return test_support::run_program(args);
}

// A view, not a copy: the text must outlive its use. A temporary such as `as_bytes("x")` holds
// only until the end of the full expression it stands in.
std::span<std::uint8_t const> as_bytes(std::string const& text)
{
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

// Little-endian, as ZIP stores its numbers: 0x50 0x4b gives 0x4b50. There is no bounds check, so
// the caller must make sure that `at + 1` is inside the vector.
std::uint16_t u16_at(std::vector<std::uint8_t> const& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// The high half is widened before the shift, since a 16-bit value would otherwise be promoted to a
// signed int and could overflow. The bytes 50 4b 05 06 give 0x4b50 | 0x0605 << 16 = 0x06054b50.
std::uint32_t u32_at(std::vector<std::uint8_t> const& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(u16_at(bytes, at) | (std::uint32_t(u16_at(bytes, at + 2)) << 16));
}

// The part of a central header that the tests compare. The order matters, because
// `central_directory` fills the fields by position.
struct CentralEntry {
    std::uint16_t made_by, flags, method, time, date;
    std::uint32_t external;
    std::string name;
};

// Reads the central directory the way an unzipper would, from the end record.
std::vector<CentralEntry> central_directory(std::vector<std::uint8_t> const& archive)
{
    // The end record is 22 bytes long when no archive comment follows it, so it is looked for at
    // that fixed place instead of searched for; the signature check fails if something else is
    // there.
    std::size_t end = archive.size() - 22;
    EXPECT_EQ(u32_at(archive, end), 0x06054b50u);
    // In the end record, the total number of entries is at offset 10 and the start of the central
    // directory at offset 16.
    std::size_t count = u16_at(archive, end + 10);
    std::size_t at = u32_at(archive, end + 16);
    std::vector<CentralEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(u32_at(archive, at), 0x02014b50u);
        CentralEntry entry{u16_at(archive, at + 4), u16_at(archive, at + 8),  u16_at(archive, at + 10),
                           u16_at(archive, at + 12), u16_at(archive, at + 14), u32_at(archive, at + 38), {}};
        std::size_t name_length = u16_at(archive, at + 28);
        entry.name.assign(reinterpret_cast<char const*>(archive.data() + at + 46), name_length);
        // A header has 46 fixed bytes, then the name, the extra field and the comment, whose
        // lengths are at offsets 28, 30 and 32. All of them are read at the old `at`. For
        // first.log with neither extra field nor comment the step is 46 + 9 = 55.
        at += 46 + name_length + u16_at(archive, at + 30) + u16_at(archive, at + 32);
        entries.push_back(entry);
    }
    return entries;
}

// Gives each test its own folder for the archives that unzip has to read from disk.
class ZipWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so the pattern must be a writable string, and the
        // folder's name is known only after the call.
        std::string pattern = (fs::temp_directory_path() / "kelvo-zip-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    // GoogleTest calls this after a failed assertion in the test body too, so the folder does not
    // stay behind.
    void TearDown() override { fs::remove_all(m_dir); }

    // The file name is fixed, so a second call within one test overwrites the first archive.
    std::string save(std::vector<std::uint8_t> const& bytes)
    {
        auto path = (m_dir / "archive.zip").string();
        // The stream is a temporary, destroyed at the end of the statement, so the file is flushed
        // and closed before its path reaches unzip.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    fs::path m_dir;
};

struct Sample {
    std::string name;
    std::string content;
    zip::Method method;
    int level = zip::DEFAULT_DEFLATE_LEVEL; // one writer's compressor goes from level to level between entries
};

// Mixes lines that compress well with single random bytes. The generator is seeded anew on each
// call, so equal sizes give equal text and a shorter text is a prefix of a longer one. The final
// resize cuts the last line where needed to hit the size exactly.
std::string noisy_text(std::size_t size)
{
    std::mt19937 random(42);
    std::string text;
    while (text.size() < size) {
        text += "{\"event\":\"sample\",\"n\":" + std::to_string(random() % 100000) + "}\n";
        text.push_back(static_cast<char>(random() & 0xFF));
    }
    text.resize(size);
    return text;
}

std::vector<Sample> samples()
{
    // The explicit length of 10 keeps stored.bin from ending at its leading NUL. The last three
    // entries go from level 1 to 9 and back to the default, so a setting that stuck in the
    // compressor would change the bytes that follow.
    return {
        {"first.log", "{\"level\":\"info\"}\n{\"level\":\"warn\"}\n", zip::Method::Deflated},
        {"empty.log", "", zip::Method::Deflated},
        {"stored.bin", std::string("\0\1\2\3binary", 10), zip::Method::Stored},
        {"notes-\xC3\xA9t\xC3\xA9.txt", "caf\xC3\xA9\n", zip::Method::Deflated, 1},
        {"big.log", noisy_text(3 * 1024 * 1024 + 17), zip::Method::Deflated, 9},
        {"after.log", noisy_text(70'000), zip::Method::Deflated},
    };
}

// Streams each entry in pieces of `chunk` bytes, the last one shorter: 70'000 bytes in chunks of
// 65'539 become 65'539 and 4'461. An empty entry gets no write at all, just its start and finish.
std::vector<std::uint8_t> build(std::vector<Sample> const& entries, std::size_t chunk)
{
    zip::MemorySink sink;
    zip::Writer writer(sink);
    for (auto const& sample : entries) {
        EXPECT_TRUE(writer.start_entry(sample.name, {.method = sample.method, .level = sample.level}).has_value());
        auto bytes = as_bytes(sample.content);
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            EXPECT_TRUE(writer.write(bytes.subspan(at, std::min(chunk, bytes.size() - at))).has_value());
        EXPECT_TRUE(writer.finish_entry().has_value());
    }
    EXPECT_TRUE(writer.finish().has_value());
    return sink.take();
}

// Deflated entries through one EntryCompressor reused from level to level, as a worker thread makes them; stored
// ones through the writer itself, so both kinds of entry meet in one archive.
std::vector<std::uint8_t> build_precompressed(std::vector<Sample> const& entries, std::size_t chunk)
{
    zip::MemorySink sink;
    zip::Writer writer(sink);
    zip::EntryCompressor compressor;
    for (auto const& sample : entries) {
        zip::EntryOptions const options{.method = sample.method, .level = sample.level};
        auto bytes = as_bytes(sample.content);
        if (sample.method == zip::Method::Stored) {
            EXPECT_TRUE(writer.add_entry(sample.name, bytes, options).has_value());
            continue;
        }
        // The size hint is deliberately half of the real size, so the compressor has to cope with
        // more input than it was told to expect.
        EXPECT_TRUE(compressor.start(sample.level, bytes.size() / 2).has_value()) << "a small hint still fits";
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            EXPECT_TRUE(compressor.write(bytes.subspan(at, std::min(chunk, bytes.size() - at))).has_value());
        auto compressed = compressor.finish();
        EXPECT_TRUE(compressed.has_value());
        EXPECT_TRUE(writer.write_precompressed_entry(sample.name, options, *compressed).has_value());
    }
    EXPECT_TRUE(writer.finish().has_value());
    return sink.take();
}

TEST_F(ZipWriterTest, UnzipReadsEveryEntryBackInOrder)
{
    auto entries = samples();
    // The chunk is no power of two, so the writes do not line up with likely buffer or block
    // sizes.
    auto path = save(build(entries, 65536 + 3));

    // `-t` makes unzip extract each entry and check its CRC without writing files.
    auto tested = unzip({"-tq", path});
    EXPECT_EQ(tested.exit_code, 0) << tested.out;

    // `-Z1` prints bare names, one to a line, in the order of the central directory, so this
    // compares both the names and their order.
    auto listing = unzip({"-Z1", path});
    ASSERT_EQ(listing.exit_code, 0);
    std::string expected_names;
    for (auto const& sample : entries)
        expected_names += sample.name + "\n";
    EXPECT_EQ(listing.out, expected_names);

    for (auto const& sample : entries) {
        SCOPED_TRACE(sample.name);
        auto content = unzip({"-p", path, sample.name});
        EXPECT_EQ(content.exit_code, 0);
        // Compares inside EXPECT_TRUE so that a difference does not print megabytes of content;
        // the size in the message is the hint instead.
        EXPECT_TRUE(content.out == sample.content) << "content differs, " << content.out.size() << " bytes";
    }

    // zipinfo's long form shows what the headers claim: the mode, Unix as the maker, the method
    // (defN or stor) and the time, which is the earliest DOS date since the options set none.
    auto details = unzip({"-Z", path, "first.log", "stored.bin"});
    EXPECT_NE(details.out.find("-rw-r--r--  2.0 unx"), std::string::npos) << details.out;
    EXPECT_NE(details.out.find("defN 80-Jan-01 00:00 first.log"), std::string::npos) << details.out;
    EXPECT_NE(details.out.find("stor 80-Jan-01 00:00 stored.bin"), std::string::npos) << details.out;

    auto list = unzip({"-l", path});
    EXPECT_NE(list.out.find("1980-01-01 00:00   first.log"), std::string::npos) << list.out;
}

TEST_F(ZipWriterTest, BytesDependOnlyOnTheEntries)
{
    auto entries = samples();
    // With 7-byte writes nearly all of the input crosses call borders, while 1 MiB writes pass
    // most entries whole. Output that followed the caller's chunks would differ between the two.
    auto one = build(entries, 7);
    auto two = build(entries, 1 << 20);
    EXPECT_TRUE(one == two) << "the archive changed with the write chunking";
    EXPECT_TRUE(build_precompressed(entries, 65536) == one) << "entries deflated apart give other bytes";

    auto directory = central_directory(one);
    ASSERT_EQ(directory.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].name);
        EXPECT_EQ(directory[i].name, entries[i].name);
        // A DOS date packs years since 1980, month and day as year << 9 | month << 5 | day, so 1
        // January 1980 is 0 | 32 | 1 = 0x0021.
        EXPECT_EQ(directory[i].date, 0x0021);
        EXPECT_EQ(directory[i].time, 0x0000);
        // With Unix as the maker, the upper 16 bits of the external attributes hold the file mode,
        // here a regular file with rw-r--r--.
        EXPECT_EQ(directory[i].external, 0100644u << 16);
        EXPECT_EQ(directory[i].made_by >> 8, 3) << "made by Unix, so the mode is honoured";
        EXPECT_EQ(directory[i].method, static_cast<std::uint16_t>(entries[i].method));
        EXPECT_EQ(directory[i].flags & 0x0008, 0) << "no data descriptor";
        // 0xC3 is the first UTF-8 byte of the accented letters in these samples. Flag bit 11,
        // 0x0800, marks a name as UTF-8 and must be set for those names alone.
        bool non_ascii = entries[i].name.find('\xC3') != std::string::npos;
        EXPECT_EQ((directory[i].flags & 0x0800) != 0, non_ascii);
    }
}

// Each entry cut into blocks deflated apart, on one compressor each as the package workers do, and joined into
// the archive in order with their CRCs joined.
std::vector<std::uint8_t> build_in_blocks(std::vector<Sample> const& entries)
{
    zip::MemorySink sink;
    zip::Writer writer(sink);
    for (auto const& sample : entries) {
        EXPECT_TRUE(writer.start_precompressed_entry(sample.name, {.level = sample.level}).has_value());
        auto const bytes = as_bytes(sample.content);
        std::uint32_t crc = 0;
        std::size_t at = 0;
        // Runs at least once, because an empty entry still needs a final deflate block to be a
        // valid stream.
        do {
            auto const block = bytes.subspan(at, std::min(zip::DEFLATE_BLOCK_BYTES, bytes.size() - at));
            // The content just before the block serves as dictionary, so matches can reach back
            // over the cut as they do in one continuous stream. The first block has nothing before
            // it. Later ones start at least one whole block in, so the subtraction relies on a
            // block being no smaller than the dictionary.
            auto const dictionary = at == 0 ? std::span<std::uint8_t const>() : bytes.subspan(at - zip::DEFLATE_DICTIONARY_BYTES, zip::DEFLATE_DICTIONARY_BYTES);
            // Moves on after the dictionary was taken from the old position and before `at ==
            // bytes.size()` decides which block is the final one.
            at += block.size();
            zip::EntryCompressor compressor;
            auto deflated = compressor.deflate_block(sample.level, dictionary, block, at == bytes.size());
            EXPECT_TRUE(deflated.has_value());
            // Joins the CRC of all content so far with that of the block, which needs the block's
            // uncompressed length. The start value 0 is the CRC of no bytes, so the first join
            // yields the block's own CRC.
            crc = zip::crc32_join(crc, deflated->crc, deflated->uncompressed_size);
            EXPECT_TRUE(writer.write_precompressed(deflated->bytes).has_value());
        } while (at < bytes.size());
        // The entry's CRC and full size are known only now, after its last block, so they are
        // handed over here and not at the start.
        EXPECT_TRUE(writer.finish_precompressed_entry(crc, bytes.size()).has_value());
    }
    EXPECT_TRUE(writer.finish().has_value());
    return sink.take();
}

TEST_F(ZipWriterTest, EntriesDeflatedInBlocksApartGiveTheWritersBytes)
{
    constexpr auto BLOCK = zip::DEFLATE_BLOCK_BYTES;
    std::mt19937 random(7);
    // Two whole blocks and five bytes of random data, so the last block is tiny and deflate gains
    // nothing on the others.
    std::string noise(2 * BLOCK + 5, '\0');
    for (auto& byte : noise)
        byte = static_cast<char>(random());
    // The sizes sit on and around the cuts: BLOCK gives one final block, BLOCK + 1 gives a full
    // block and a final one of a single byte, and 5 * BLOCK + 12'345 gives six.
    std::vector<Sample> const entries = {
        {"empty", "", zip::Method::Deflated},
        {"one", "x", zip::Method::Deflated},
        {"block-1", noisy_text(BLOCK - 1), zip::Method::Deflated},
        {"block", noisy_text(BLOCK), zip::Method::Deflated},
        {"block+1", noisy_text(BLOCK + 1), zip::Method::Deflated},
        {"two-mib", noisy_text(2 * BLOCK), zip::Method::Deflated},
        {"two-mib+1", noisy_text(2 * BLOCK + 1), zip::Method::Deflated, 1},
        {"several", noisy_text(5 * BLOCK + 12'345), zip::Method::Deflated},
        {"repeats", std::string(3 * BLOCK, 'a'), zip::Method::Deflated},
        {"incompressible", noise, zip::Method::Deflated},
    };
    auto const streamed = build(entries, 65536 + 3);
    EXPECT_TRUE(build_in_blocks(entries) == streamed) << "blocks deflated apart give other bytes";

    // The source and the reader work on `streamed`, which therefore has to stay alive and
    // unchanged through the loop below.
    zip::BytesSource source(streamed);
    auto reader = zip::Reader::open(source);
    ASSERT_TRUE(reader.has_value());
    ASSERT_EQ((*reader)->entry_count(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].name);
        auto stream = (*reader)->open_entry(i);
        ASSERT_TRUE(stream.has_value());
        std::string content;
        std::vector<std::uint8_t> buffer(100'000);
        for (;;) {
            auto got = (*stream)->read(buffer);
            ASSERT_TRUE(got.has_value()) << got.error().message;
            if (*got == 0)
                break;
            content.append(reinterpret_cast<char const*>(buffer.data()), *got);
        }
        EXPECT_TRUE(content == entries[i].content) << "content differs, " << content.size() << " bytes";
    }
    auto tested = unzip({"-tq", save(streamed)});
    EXPECT_EQ(tested.exit_code, 0) << tested.out;
}

TEST_F(ZipWriterTest, EmptyArchiveIsJustTheEndRecord)
{
    zip::MemorySink sink;
    zip::Writer writer(sink);
    ASSERT_TRUE(writer.finish().has_value());
    // The record is 22 bytes long, and its signature at offset 0 shows that nothing was written
    // before it.
    EXPECT_EQ(sink.size(), 22u);
    EXPECT_EQ(u32_at(sink.bytes(), 0), 0x06054b50u);
}

TEST(ZipWriterLimits, ClassicEntryCountStopsBeforeTheZip64Marker)
{
    zip::MemorySink sink;
    zip::Writer writer(sink);
    // 0xFFFE is 65534, the highest count allowed, because 0xFFFF in the 16-bit count field tells
    // readers to look for a ZIP64 record. The next entry is refused when it starts, before it has
    // content.
    for (int i = 0; i < 0xFFFE; ++i)
        ASSERT_TRUE(writer.add_entry("e" + std::to_string(i), {}, {.method = zip::Method::Stored}).has_value());
    auto refused = writer.start_entry("one-too-many", {.method = zip::Method::Stored});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, zip::ZipErrorKind::LimitExceeded);
    EXPECT_EQ(refused.error().message, "zip: more than 65534 entries; ZIP64 archives are not written");
    EXPECT_FALSE(writer.finish().has_value()) << "a failed writer takes no more calls";
}

TEST(ZipWriterLimits, ArchiveThatFitsTheCeilingIsWritten)
{
    zip::MemorySink sink;
    // The ceiling is inclusive: with a maximum of 2, the second entry and the finish must still
    // succeed.
    zip::Writer writer(sink, {.max_entries = 2});
    ASSERT_TRUE(writer.add_entry("a", as_bytes("x"), {.method = zip::Method::Stored}).has_value());
    ASSERT_TRUE(writer.add_entry("b", as_bytes("y"), {.method = zip::Method::Stored}).has_value());
    ASSERT_TRUE(writer.finish().has_value());
    EXPECT_EQ(u16_at(sink.bytes(), sink.size() - 22 + 10), 2);
}

TEST(ZipWriterLimits, SizesPastTheCeilingAreRefused)
{
    struct Row {
        char const* name;
        std::uint64_t max_value;
        zip::Method method;
        std::size_t size;
        char const* expected_start;
    };
    Row const rows[] = {
        {"uncompressed size", 100, zip::Method::Deflated, 101, "zip: the size of entry big reaches 4 GiB"},
        {"stored data pushes the archive", 100, zip::Method::Stored, 80, "zip: the archive size reaches 4 GiB"},
        // Random bytes do not compress: deflate adds a few bytes of block headers, so only the output is too big.
        {"compressed size", 1000, zip::Method::Deflated, 998, "zip: the compressed size of entry big reaches"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        zip::MemorySink sink;
        // A small ceiling stands in for the real one, so no test needs gigabytes; the messages
        // still speak of 4 GiB. In the stored row the 80 bytes fit under 100 by themselves, but a
        // 30-byte local header and the 3-byte name bring the archive to 113.
        zip::Writer writer(sink, {.max_value = row.max_value});
        std::mt19937 random(7);
        std::string content(row.size, 'a');
        if (row.method == zip::Method::Deflated)
            std::generate(content.begin(), content.end(), [&] { return static_cast<char>(random()); });
        auto added = writer.add_entry("big", as_bytes(content), {.method = row.method});
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().kind, zip::ZipErrorKind::LimitExceeded);
        // `rfind` with position 0 can match only at the start, so this is a prefix check that
        // leaves the rest of the message free.
        EXPECT_EQ(added.error().message.rfind(row.expected_start, 0), 0u) << added.error().message;
    }
}

TEST(ZipWriterMisuse, CallsOutOfOrderAreErrors)
{
    // Each `call` gets a fresh writer, does what setup it needs and returns the result of the one
    // call that must fail.
    struct Row {
        char const* name;
        std::function<std::expected<void, zip::ZipError>(zip::Writer&)> call;
        char const* message;
    };
    Row const rows[] = {
        {"write without entry", [](zip::Writer& w) { return w.write(as_bytes("x")); }, "zip: no entry is open"},
        {"finish_entry without entry", [](zip::Writer& w) { return w.finish_entry(); }, "zip: no entry is open"},
        {"empty name", [](zip::Writer& w) { return w.start_entry(""); }, "zip: entry name is empty"},
        {"name too long", [](zip::Writer& w) { return w.start_entry(std::string(70000, 'n')); },
         "zip: entry name is longer than 65535 bytes"},
        {"finish with an open entry",
         [](zip::Writer& w) {
             (void)w.start_entry("open"); // the open entry is the point of this row
             return w.finish();
         },
         "zip: an entry is still open"},
        {"entry after finish",
         [](zip::Writer& w) {
             (void)w.finish(); // finishing first is the point of this row
             return w.start_entry("late");
         },
         "zip: the archive is already finished"},
        {"stored precompressed bytes that are not the content",
         [](zip::Writer& w) {
             // Stored bytes are the content itself, so their count must equal the uncompressed
             // size; here two bytes claim to be three.
             return w.write_precompressed_entry("short", {.method = zip::Method::Stored},
                                                zip::CompressedEntry{.bytes = {1, 2}, .uncompressed_size = 3});
         },
         "zip: stored entry short has 2 bytes for 3"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        zip::MemorySink sink;
        // A writer that has failed refuses further calls, so sharing one between rows would report
        // an earlier row's error.
        zip::Writer writer(sink);
        auto result = row.call(writer);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, row.message);
    }
}

} // namespace
