// Template packages and hostile ZIP archives made at test time: entries written with zip::Writer into a
// MemorySink, a v2 manifest.json listing the files (two-space JSON in the writer's key order), and byte patches
// for each lie an archive can tell (header fields, names, an inserted data descriptor). Nothing is committed.
#pragma once

#include "zip/writer.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace test_support {

using ZipBytes = std::vector<std::uint8_t>;

struct ZipEntrySpec {
    std::string name;
    std::string bytes;
    zip::EntryOptions options = {};
};

// The archive of the entries, in order.
[[nodiscard]] ZipBytes build_zip(std::vector<ZipEntrySpec> const& entries);

// The bytes of the TEMPLATE.md of a minimal template.
[[nodiscard]] std::string demo_template_md();
inline constexpr char EMPTY_DEPENDENCIES[] = R"({"schema_version":1,"dependencies":[]})";

// manifest.json for the files (path to bytes), with the package digest the verifier computes.
[[nodiscard]] std::string manifest_for(std::map<std::string, std::string> const& files, std::uint64_t exported_at = 0,
    std::string const& app_version = "");

// The entries of a v2 package: manifest.json first, then the files in path order.
[[nodiscard]] std::vector<ZipEntrySpec> package_entries(std::map<std::string, std::string> const& files);
// The minimal package: TEMPLATE.md and the empty dependency manifest.
[[nodiscard]] std::map<std::string, std::string> demo_files();

// Where the writer put each entry's headers.
struct EntryOffsets {
    std::size_t local = 0;
    std::size_t central = 0;
};
[[nodiscard]] std::vector<EntryOffsets> entry_offsets(ZipBytes const& archive);
[[nodiscard]] std::size_t end_record_offset(ZipBytes const& archive);

void patch_u16(ZipBytes& archive, std::size_t at, std::uint16_t value);
void patch_u32(ZipBytes& archive, std::size_t at, std::uint32_t value);

// Header field offsets inside a local and a central header.
inline constexpr std::size_t LOCAL_FLAGS = 6, LOCAL_METHOD = 8, LOCAL_CRC = 14, LOCAL_COMPRESSED = 18,
                             LOCAL_UNCOMPRESSED = 22, LOCAL_NAME = 30;
inline constexpr std::size_t CENTRAL_FLAGS = 8, CENTRAL_METHOD = 10, CENTRAL_CRC = 16, CENTRAL_COMPRESSED = 20,
                             CENTRAL_UNCOMPRESSED = 24, CENTRAL_ATTRIBUTES = 38, CENTRAL_OFFSET = 42, CENTRAL_NAME = 46;

// The same field in an entry's local and central header (both tell the same lie, so only the data can show it).
void patch_entry_u16(ZipBytes& archive, std::size_t index, std::size_t local_field, std::size_t central_field,
    std::uint16_t value);
void patch_entry_u32(ZipBytes& archive, std::size_t index, std::size_t local_field, std::size_t central_field,
    std::uint32_t value);

// Inserts bytes right after the entry's data, shifting everything after it.
void insert_after_data(ZipBytes& archive, std::size_t index, ZipBytes const& bytes);

// Sets the data-descriptor flag on the entry and inserts the descriptor (with its signature) after its data,
// shifting everything after it.
void add_data_descriptor(ZipBytes& archive, std::size_t index, std::uint32_t crc, std::uint32_t compressed,
    std::uint32_t uncompressed);

// A 32-bit field of the entry's central header.
[[nodiscard]] std::uint32_t entry_field(ZipBytes const& archive, std::size_t index, std::size_t central_field);

// An archive of `count` central headers with empty names and no data, and a ZIP64 end record when the count needs
// one: enough for the pre-check, which looks at nothing else.
[[nodiscard]] ZipBytes bare_central_directory(std::uint64_t count);

void write_bytes(std::filesystem::path const& path, ZipBytes const& bytes);

} // namespace test_support
