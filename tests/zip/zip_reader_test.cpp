// The ZIP reader over what the writer makes and over the lies a hostile archive tells: refusals when it opens,
// errors at the end of an entry, and what it yields when only the declared size lies.
#include "zip/reader.h"

#include "support/package_corpus.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace zip_reader_test {

using test_support::ZipBytes;

// The two vectors run in step, one element per entry in archive order, so index i names the same
// entry in both. When the open fails, both stay empty and only `opened` says why.
struct ReadResult {
    std::string opened; // "ok" or the open error
    std::vector<std::string> contents;
    std::vector<std::string> read_errors; // "" for entries that read cleanly
};

// Opens the archive, then drains the entries in order through a buffer of `chunk` bytes. The
// default of 7 is far smaller than the sample texts, so a stream must carry its state over many
// calls. A read error ends that entry alone: the bytes received before it are kept and the next
// entry is still read.
ReadResult read_all(zip::Source const& source, std::size_t chunk = 7)
{
    ReadResult result;
    auto const reader = zip::Reader::open(source);
    if (!reader) {
        result.opened = reader.error().message;
        return result;
    }
    result.opened = "ok";
    for (std::size_t i = 0; i < (*reader)->entry_count(); ++i) {
        auto stream = (*reader)->open_entry(i);
        std::string bytes;
        std::string error;
        std::vector<std::uint8_t> buffer(chunk);
        while (stream) {
            auto const got = (*stream)->read(buffer);
            if (!got) {
                error = got.error().message;
                break;
            }
            // Zero bytes means the end of the entry, so this read past the last data is also where
            // a check made at the end can still report its error.
            if (*got == 0)
                break;
            // Only the first `*got` bytes belong to this read; the rest of the reused buffer may
            // hold bytes of an earlier one.
            bytes.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
        }
        result.contents.push_back(bytes);
        result.read_errors.push_back(error);
    }
    return result;
}

// The temporary source lives until `read_all` returns, which covers the reader made inside it; the
// result holds strings of its own.
ReadResult read_bytes(ZipBytes const& bytes) { return read_all(zip::BytesSource(bytes)); }

// Numbers below 1000 in a fixed order, starting "0,919,838,". They repeat after 1000 steps, 3890
// characters, so the text is 155'600 bytes and deflates well. The largest product, 39'999 * 7919,
// still fits an int.
std::string big_text()
{
    std::string text;
    for (int i = 0; i < 40'000; ++i)
        text += std::to_string(i * 7919 % 1000) + ",";
    return text;
}

// The order is part of the contract: the tests below address entries by index, such as 1 for
// big.csv, 3 for folder/ and 4 for the last one, whose mode differs. Insert an entry in the middle
// and those patches and checks hit the wrong target.
std::vector<test_support::ZipEntrySpec> sample_entries()
{
    return { { "stored.txt", "plain", { .method = zip::Method::Stored } }, { "big.csv", big_text() },
        { "empty", "" }, { "folder/", "", { .method = zip::Method::Stored } },
        { "caf\xC3\xA9.md", "\xff\x00 bytes", { .unix_mode = 0100600 } } };
}

TEST(ZipReader, ReadsWhatTheWriterWroteFromBytesAndFromAFile)
{
    auto const entries = sample_entries();
    auto const archive = test_support::build_zip(entries);
    test_support::TempDir dir("kelvo-zip");
    test_support::write_bytes(dir / "a.zip", archive);
    int const fd = ::open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Both results are computed before the loop body starts: one from memory in 7-byte reads, one
    // from the file in 64 KiB reads. The descriptor must stay open until then.
    for (auto const& result : { read_bytes(archive), read_all(zip::FileSource(fd, archive.size()), 65'536) }) {
        ASSERT_EQ(result.opened, "ok");
        ASSERT_EQ(result.contents.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(entries[i].name);
            EXPECT_EQ(result.contents[i], entries[i].bytes);
            EXPECT_EQ(result.read_errors[i], "");
        }
    }
    ::close(fd);
    zip::BytesSource const source(archive);
    auto const reader = zip::Reader::open(source);
    ASSERT_TRUE(reader);
    // The mode comes back with its file type bits, 0100000 for a regular file, and not just the
    // permissions 0600.
    EXPECT_EQ((*reader)->entry(4).unix_mode(), 0100600u);
    // A folder's trailing slash is part of the name that is looked up.
    EXPECT_EQ((*reader)->find("folder/"), 3u);
    EXPECT_FALSE((*reader)->find("missing"));
}

TEST(ZipReader, ReadsACentralDirectoryLargerThanOneReadWindow)
{
    // Long names make a directory of about 1.3 MiB, so the reader's walk crosses a window's end mid-header.
    std::vector<test_support::ZipEntrySpec> entries;
    // The length varies by `i % 7`, so the headers do not fall at one fixed stride: entry 8 gets
    // "folder-8/" and 4001 times 'i'. The methods alternate, so both kinds of data are read back.
    for (int i = 0; i < 320; ++i) {
        auto name = "folder-" + std::to_string(i) + "/";
        name += std::string(4000 + static_cast<std::size_t>(i % 7), static_cast<char>('a' + i % 26));
        entries.push_back({ name, "entry " + std::to_string(i), { .method = i % 2 == 0 ? zip::Method::Stored : zip::Method::Deflated } });
    }
    auto const archive = test_support::build_zip(entries);
    auto const directory_start = test_support::entry_offsets(archive).front().central;
    // Measures from the first central header to the end record. Should the names or the entry
    // count shrink until the directory is 1 MiB or less, this fails instead of letting the test
    // pass without crossing a window.
    ASSERT_GT(test_support::end_record_offset(archive) - directory_start, 1u << 20);
    test_support::TempDir dir("kelvo-zip");
    test_support::write_bytes(dir / "a.zip", archive);
    int const fd = ::open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    zip::FileSource const file(fd, archive.size());
    for (auto const& result : { read_bytes(archive), read_all(file, 4096) }) {
        ASSERT_EQ(result.opened, "ok");
        ASSERT_EQ(result.contents.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(result.contents[i], entries[i].bytes) << i;
            EXPECT_EQ(result.read_errors[i], "") << i;
        }
    }
    zip::BytesSource const source(archive);
    auto const reader = zip::Reader::open(source);
    ASSERT_TRUE(reader);
    // `read_all` does not look at names, yet they make up nearly all of the directory, so a header
    // put together wrongly across two windows would show here.
    for (std::size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ((*reader)->entry(i).name, entries[i].name) << i;
    ::close(fd);
}

// One way to falsify a good archive. `patch` edits the bytes in place and may also make the
// archive longer. `failing_entry` counts only when the archive opens; it names the one entry whose
// read must end in an error.
struct LieRow {
    char const* name;
    std::function<void(ZipBytes&)> patch;
    bool refused_at_open;
    std::size_t failing_entry = 0; // when read fails
};

TEST(ZipReader, RefusesEachLieAtOpenOrAtTheEndOfItsEntry)
{
    using namespace test_support;
    // Entry 0 is stored, entry 1 deflated, entry 4 the last before the central directory.
    std::vector<LieRow> const rows {
        { "an encrypted entry", [](ZipBytes& a) { patch_entry_u16(a, 1, LOCAL_FLAGS, CENTRAL_FLAGS, 1); }, true },
        { "an unknown method", [](ZipBytes& a) { patch_entry_u16(a, 1, LOCAL_METHOD, CENTRAL_METHOD, 14); }, true },
        { "a local name unlike the central one", [](ZipBytes& a) { a[entry_offsets(a)[1].local + LOCAL_NAME] ^= 1; },
            true },
        { "a local name longer than the central one", [](ZipBytes& a) { patch_u16(a, entry_offsets(a)[1].local + 26, 8); },
            true },
        { "a local CRC unlike the central one", [](ZipBytes& a) { patch_u32(a, entry_offsets(a)[1].local + LOCAL_CRC, 1); },
            true },
        { "overlapping data",
            [](ZipBytes& a) { patch_entry_u32(a, 0, LOCAL_COMPRESSED, CENTRAL_COMPRESSED, 40); }, true },
        { "data outside the archive",
            [](ZipBytes& a) { patch_entry_u32(a, 4, LOCAL_COMPRESSED, CENTRAL_COMPRESSED, 4000); }, true },
        { "a central offset past its header", [](ZipBytes& a) { patch_u32(a, entry_offsets(a)[2].central + CENTRAL_OFFSET, 3); },
            true },
        { "a CRC-32 lie", [](ZipBytes& a) { patch_entry_u32(a, 1, LOCAL_CRC, CENTRAL_CRC, 5); }, false, 1 },
        { "deflate data cut short",
            [](ZipBytes& a) {
                // Both headers get the same smaller size, so they still agree and the archive
                // opens. The last byte of the deflate data now lies outside the entry, which the
                // reader can notice only when it runs out of input.
                patch_entry_u32(a, 1, LOCAL_COMPRESSED, CENTRAL_COMPRESSED, entry_field(a, 1, CENTRAL_COMPRESSED) - 1);
            },
            false, 1 },
        { "bytes after the deflate stream",
            [](ZipBytes& a) {
                // The extra zero byte is counted in the size of both headers, so the lie is no
                // disagreement between them. It comes to light once the deflate stream has ended
                // and one byte of the entry is left over.
                auto const size = entry_field(a, 1, CENTRAL_COMPRESSED);
                insert_after_data(a, 1, { 0 });
                patch_entry_u32(a, 1, LOCAL_COMPRESSED, CENTRAL_COMPRESSED, size + 1);
            },
            false, 1 },
        { "a data descriptor that disagrees", [](ZipBytes& a) { add_data_descriptor(a, 0, 0, 5, 5); }, false, 0 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a new archive, so one lie cannot hide behind another.
        auto archive = test_support::build_zip(sample_entries());
        row.patch(archive);
        auto const result = read_bytes(archive);
        if (row.refused_at_open) {
            EXPECT_NE(result.opened, "ok");
            continue;
        }
        ASSERT_EQ(result.opened, "ok");
        // Both sides must agree for each entry. With `failing_entry` 1, entry 0 has an empty error
        // and 0 != 1, true on both sides; entry 1 has an error and 1 != 1 is false, again equal.
        // So the neighbours of a bad entry must still read cleanly.
        for (std::size_t i = 0; i < result.read_errors.size(); ++i)
            EXPECT_EQ(result.read_errors[i].empty(), i != row.failing_entry) << i << ": " << result.read_errors[i];
    }
}

// The counterpart of the test above: three archives that are odd but must open and give the full
// content without an error.
TEST(ZipReader, ShiftedArchivesAgreeingDescriptorsAndLyingSizesReadAsTheirData)
{
    auto const entries = sample_entries();
    auto shifted = test_support::build_zip(entries);
    // Puts 33 bytes in front without touching the stored offsets, so each one is now 33 too small
    // and the reader has to work out the shift itself.
    shifted.insert(shifted.begin(), 33, 'p');
    auto described = test_support::build_zip(entries);
    // The descriptor repeats the entry's own central values, unlike the row above that gives 0 as
    // the CRC.
    test_support::add_data_descriptor(described, 1, test_support::entry_field(described, 1, test_support::CENTRAL_CRC),
        test_support::entry_field(described, 1, test_support::CENTRAL_COMPRESSED),
        test_support::entry_field(described, 1, test_support::CENTRAL_UNCOMPRESSED));
    auto lying = test_support::build_zip(entries);
    // Both headers claim 3 bytes for big.csv, while its data and CRC stay true; all 155'600 bytes
    // must come out.
    test_support::patch_entry_u32(lying, 1, test_support::LOCAL_UNCOMPRESSED, test_support::CENTRAL_UNCOMPRESSED, 3);
    for (auto const* archive : { &shifted, &described, &lying }) {
        auto const result = read_bytes(*archive);
        ASSERT_EQ(result.opened, "ok");
        ASSERT_EQ(result.contents.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(result.contents[i], entries[i].bytes);
            EXPECT_EQ(result.read_errors[i], "");
        }
    }
}

} // namespace zip_reader_test
