#include "support/package_corpus.h"

#include "support/sha256.h"
#include "zip/sink.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace test_support {

namespace {

std::string corpus_sha256_text(std::string const& bytes) { return "sha256:" + sha256::sha256_hex(bytes); }

std::uint32_t corpus_u32(ZipBytes const& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes.at(at)) | (static_cast<std::uint32_t>(bytes.at(at + 1)) << 8)
        | (static_cast<std::uint32_t>(bytes.at(at + 2)) << 16) | (static_cast<std::uint32_t>(bytes.at(at + 3)) << 24);
}

std::uint16_t corpus_u16(ZipBytes const& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}

void corpus_put(ZipBytes& out, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

} // namespace

ZipBytes build_zip(std::vector<ZipEntrySpec> const& entries)
{
    zip::MemorySink sink;
    zip::Writer writer(sink);
    for (auto const& entry : entries) {
        auto const bytes = std::span(reinterpret_cast<std::uint8_t const*>(entry.bytes.data()), entry.bytes.size());
        if (!writer.add_entry(entry.name, bytes, entry.options))
            throw std::runtime_error("corpus: cannot add " + entry.name);
    }
    if (!writer.finish())
        throw std::runtime_error("corpus: cannot finish the archive");
    return sink.take();
}

std::string demo_template_md() { return "---\ntitle: Demo\nprompt: Say hello\n---\n# Steps\nSay hello.\n"; }

std::map<std::string, std::string> demo_files()
{
    return { { "TEMPLATE.md", demo_template_md() }, { "template-dependencies.json", EMPTY_DEPENDENCIES } };
}

std::string manifest_for(
    std::map<std::string, std::string> const& files, std::uint64_t exported_at, std::string const& app_version)
{
    using Ordered = nlohmann::ordered_json;
    Ordered list = Ordered::array();
    std::string digest_input = R"({"format_version":2,"dependency_layout_version":1,"files":[)";
    bool first = true;
    for (auto const& [path, bytes] : files) {
        Ordered file = Ordered::object();
        file["path"] = path;
        file["size"] = bytes.size();
        file["sha256"] = corpus_sha256_text(bytes);
        if (!first)
            digest_input += ",";
        first = false;
        digest_input += file.dump();
        list.push_back(std::move(file));
    }
    digest_input += "]}";
    Ordered manifest = Ordered::object();
    manifest["format_version"] = 2;
    manifest["exported_at"] = exported_at;
    if (!app_version.empty())
        manifest["app_version"] = app_version;
    manifest["template_dependencies_manifest"] = "template-dependencies.json";
    manifest["dependency_layout_version"] = 1;
    manifest["files"] = std::move(list);
    manifest["package_digest"] = corpus_sha256_text(digest_input);
    return manifest.dump(2);
}

std::vector<ZipEntrySpec> package_entries(std::map<std::string, std::string> const& files)
{
    std::vector<ZipEntrySpec> entries { { "manifest.json", manifest_for(files) } };
    for (auto const& [path, bytes] : files)
        entries.push_back({ path, bytes });
    return entries;
}

std::size_t end_record_offset(ZipBytes const& archive)
{
    for (std::size_t p = archive.size() - 22 + 1; p-- > 0;) {
        if (corpus_u32(archive, p) == 0x06054b50)
            return p;
    }
    throw std::runtime_error("corpus: no end record");
}

std::vector<EntryOffsets> entry_offsets(ZipBytes const& archive)
{
    auto const end = end_record_offset(archive);
    std::size_t at = corpus_u32(archive, end + 16);
    std::vector<EntryOffsets> offsets;
    for (std::size_t i = 0; i < corpus_u16(archive, end + 10); ++i) {
        offsets.push_back({ .local = corpus_u32(archive, at + CENTRAL_OFFSET), .central = at });
        at += 46 + corpus_u16(archive, at + 28) + corpus_u16(archive, at + 30) + corpus_u16(archive, at + 32);
    }
    return offsets;
}

void patch_u16(ZipBytes& archive, std::size_t at, std::uint16_t value)
{
    archive.at(at) = static_cast<std::uint8_t>(value);
    archive.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

void patch_u32(ZipBytes& archive, std::size_t at, std::uint32_t value)
{
    patch_u16(archive, at, static_cast<std::uint16_t>(value));
    patch_u16(archive, at + 2, static_cast<std::uint16_t>(value >> 16));
}

void patch_entry_u16(
    ZipBytes& archive, std::size_t index, std::size_t local_field, std::size_t central_field, std::uint16_t value)
{
    auto const offsets = entry_offsets(archive).at(index);
    patch_u16(archive, offsets.local + local_field, value);
    patch_u16(archive, offsets.central + central_field, value);
}

void patch_entry_u32(
    ZipBytes& archive, std::size_t index, std::size_t local_field, std::size_t central_field, std::uint32_t value)
{
    auto const offsets = entry_offsets(archive).at(index);
    patch_u32(archive, offsets.local + local_field, value);
    patch_u32(archive, offsets.central + central_field, value);
}

void insert_after_data(ZipBytes& archive, std::size_t index, ZipBytes const& bytes)
{
    auto const all = entry_offsets(archive);
    auto const entry = all.at(index);
    auto const data_end = entry.local + LOCAL_NAME + corpus_u16(archive, entry.local + 26)
        + corpus_u16(archive, entry.local + 28) + corpus_u32(archive, entry.central + CENTRAL_COMPRESSED);
    for (auto const& other : all) {
        if (other.local >= data_end)
            patch_u32(archive, other.central + CENTRAL_OFFSET, static_cast<std::uint32_t>(other.local + bytes.size()));
    }
    auto const end = end_record_offset(archive);
    patch_u32(archive, end + 16, static_cast<std::uint32_t>(corpus_u32(archive, end + 16) + bytes.size()));
    archive.insert(archive.begin() + static_cast<std::ptrdiff_t>(data_end), bytes.begin(), bytes.end());
}

void add_data_descriptor(
    ZipBytes& archive, std::size_t index, std::uint32_t crc, std::uint32_t compressed, std::uint32_t uncompressed)
{
    ZipBytes descriptor;
    corpus_put(descriptor, 0x08074b50, 4);
    corpus_put(descriptor, crc, 4);
    corpus_put(descriptor, compressed, 4);
    corpus_put(descriptor, uncompressed, 4);
    insert_after_data(archive, index, descriptor);
    auto const entry = entry_offsets(archive).at(index);
    auto const flags = corpus_u16(archive, entry.local + LOCAL_FLAGS) | 0x0008;
    patch_entry_u16(archive, index, LOCAL_FLAGS, CENTRAL_FLAGS, static_cast<std::uint16_t>(flags));
}

std::uint32_t entry_field(ZipBytes const& archive, std::size_t index, std::size_t central_field)
{
    return corpus_u32(archive, entry_offsets(archive).at(index).central + central_field);
}

ZipBytes bare_central_directory(std::uint64_t count)
{
    ZipBytes out;
    out.reserve(count * 46 + 120);
    for (std::uint64_t i = 0; i < count; ++i) {
        corpus_put(out, 0x02014b50, 4);
        out.resize(out.size() + 42, 0);
    }
    auto const directory_size = out.size();
    bool const zip64 = count >= 0xFFFF;
    if (zip64) {
        auto const record_at = out.size();
        corpus_put(out, 0x06064b50, 4);
        corpus_put(out, 44, 8);
        corpus_put(out, 45, 2);
        corpus_put(out, 45, 2);
        corpus_put(out, 0, 4);
        corpus_put(out, 0, 4);
        corpus_put(out, count, 8);
        corpus_put(out, count, 8);
        corpus_put(out, directory_size, 8);
        corpus_put(out, 0, 8);
        corpus_put(out, 0x07064b50, 4);
        corpus_put(out, 0, 4);
        corpus_put(out, record_at, 8);
        corpus_put(out, 1, 4);
    }
    corpus_put(out, 0x06054b50, 4);
    corpus_put(out, 0, 4);
    corpus_put(out, zip64 ? 0xFFFF : count, 2);
    corpus_put(out, zip64 ? 0xFFFF : count, 2);
    corpus_put(out, zip64 ? 0xFFFFFFFF : directory_size, 4);
    corpus_put(out, zip64 ? 0xFFFFFFFF : 0, 4);
    corpus_put(out, 0, 2);
    return out;
}

void write_bytes(std::filesystem::path const& path, ZipBytes const& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
        static_cast<std::streamsize>(bytes.size()));
}

} // namespace test_support
