// kelvo-asset-table: turns the interface build folder into the constant asset table of the context library.
//   kelvo-asset-table --dist web --output build/generated/embedded_assets.cpp
// Every file becomes one Brotli stream; HTML pages get their style-nonce placeholders and the hash sources of
// their inline scripts; every script file contributes a hash source to every page's policy. The output is
// deterministic, so unchanged inputs give an unchanged file.
#include "brotli_compress.h"
#include "csp_hash.h"
#include "dist_files.h"
#include "html_marking.h"
#include "table_source.h"

#include "file_system/atomic_file.h"
#include "support/sha256.h"
#include "support/str_cat.h"

#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

namespace {

// An empty path stands for an option not given.
struct Options {
    std::filesystem::path dist;
    std::filesystem::path output;
};

// Reads flag and value pairs; a repeated flag keeps its last value, and an unknown flag rejects
// the whole command line.
std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view const flag = argv[i];
        if (flag == "--dist")
            options.dist = argv[i + 1];
        else if (flag == "--output")
            options.output = argv[i + 1];
        else
            return std::nullopt;
    }
    // The program name counts too, so complete pairs make argc odd. "--dist web --output" gives 4
    // and is refused, since its last flag has no value.
    if (argc % 2 == 0 || options.dist.empty() || options.output.empty())
        return std::nullopt;
    return options;
}

// The result is a view, so the text must outlive it.
std::span<std::uint8_t const> bytes_of(std::string const& text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

// Digits, a hyphen, digits: the number of files and 64 bits of a digest over every key and file.
std::string build_nonce(std::vector<asset_table::DistFile> const& files)
{
    sha256::Sha256 hasher;
    for (auto const& file : files) {
        hasher.update(file.key);
        // The zero byte separates key from content, so key "/a" with content "b" hashes
        // differently from key "/ab" with no content. The explicit length is needed, as a plain
        // "\0" literal would make an empty view.
        hasher.update(std::string_view("\0", 1));
        hasher.update(file.bytes);
    }
    auto const digest = hasher.finish();
    std::uint64_t value = 0;
    // Takes the first eight digest bytes, most significant first.
    for (std::size_t i = 0; i < 8; ++i)
        value = value << 8 | digest[i];
    return str_cat(files.size(), "-", value);
}

// Turns the files into table entries in input order, then indexes them. The nonce is computed
// first because the loop rewrites HTML pages; it therefore depends on the files as read from disk.
std::expected<asset_table::GeneratedTable, std::string> generate(std::vector<asset_table::DistFile> files)
{
    asset_table::GeneratedTable table;
    table.build_nonce = build_nonce(files);
    for (auto& file : files) {
        if (file.key.ends_with(".html")) {
            auto marked = asset_table::mark_html_page(std::string(file.bytes.begin(), file.bytes.end()));
            // The marked text replaces the file's bytes before compression, so the stored stream
            // contains the placeholders.
            file.bytes.assign(marked.text.begin(), marked.text.end());
            asset_table::PageHashes page { .key = file.key, .script_sources = {} };
            for (auto const& script : marked.inline_scripts)
                page.script_sources.push_back(asset_table::csp_sha256_source(bytes_of(script)));
            // A page without inline scripts gets no entry, so pages can be shorter than assets,
            // and the two need separate indexes.
            if (!page.script_sources.empty())
                table.pages.push_back(std::move(page));
        }
        // Hashes the uncompressed script, the form a browser checks after decoding.
        if (file.key.ends_with(".js"))
            table.global_script_sources.push_back(asset_table::csp_sha256_source(file.bytes));

        auto stored = asset_table::brotli_compress(file.key, file.bytes);
        if (!stored)
            return std::unexpected(std::move(stored.error()));
        table.assets.push_back({ .key = file.key, .stored = std::move(*stored) });
    }

    // These are views of keys owned by the table. They are collected only after the loop, because
    // growing the vector could move its strings and leave the views dangling.
    std::vector<std::string_view> keys;
    for (auto const& asset : table.assets)
        keys.push_back(asset.key);
    auto asset_index = app_context::build_perfect_hash_index(keys);
    if (!asset_index)
        return std::unexpected(std::move(asset_index.error()));
    table.asset_index = std::move(*asset_index);

    std::vector<std::string_view> page_keys;
    for (auto const& page : table.pages)
        page_keys.push_back(page.key);
    auto page_index = app_context::build_perfect_hash_index(page_keys);
    if (!page_index)
        return std::unexpected(std::move(page_index.error()));
    table.page_index = std::move(*page_index);
    return table;
}

} // namespace

// Exits with 2 for bad usage and 1 for a failed step; the output is written only after the whole
// table has been built.
int main(int argc, char** argv)
{
    auto const options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "usage: kelvo-asset-table --dist <interface folder> --output <file.cpp>\n";
        return 2;
    }
    auto files = asset_table::read_dist_folder(options->dist);
    if (!files) {
        std::cerr << "kelvo-asset-table: " << files.error() << "\n";
        return 1;
    }
    auto table = generate(std::move(*files));
    if (!table) {
        std::cerr << "kelvo-asset-table: " << table.error() << "\n";
        return 1;
    }
    std::error_code error;
    // The error is not examined here: an already existing folder is fine, and a bare file name has
    // an empty parent path. Success is judged by the write below.
    std::filesystem::create_directories(options->output.parent_path(), error);
    auto written = atomic_file::write_file_atomically(options->output, asset_table::write_table_source(*table));
    if (!written) {
        std::cerr << "kelvo-asset-table: cannot write " << options->output.string() << ": "
                  << written.error().message() << "\n";
        return 1;
    }
    return 0;
}
