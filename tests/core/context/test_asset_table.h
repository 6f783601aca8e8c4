// A small asset table built in the test the way the generator builds the real one: each file Brotli-compressed
// and placed by the perfect-hash index. The table owns the bytes its entries point at, so it must outlive the
// provider it hands out.
#pragma once

#include "core/context/asset_provider.h"
#include "core/context/perfect_hash.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_context_test {

using namespace app_context;

inline std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return { text.begin(), text.end() };
}

inline std::vector<std::uint8_t> brotli(std::vector<std::uint8_t> const& bytes)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
    std::vector<std::uint8_t> stream(size);
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
        bytes.size(), bytes.data(), &size, stream.data()));
    stream.resize(size);
    return stream;
}

struct TestFile {
    std::string key;
    std::vector<std::uint8_t> bytes;
    // Stored as given instead of compressed, to model a damaged entry.
    std::optional<std::vector<std::uint8_t>> stored_as_is {};
};

struct TestPage {
    std::string key;
    std::vector<CspHashSource> sources;
};

class TestAssetTable {
public:
    explicit TestAssetTable(std::vector<TestFile> files, std::vector<CspHashSource> global_hashes = {},
        std::vector<TestPage> pages = {})
        : m_global_hashes(std::move(global_hashes))
    {
        for (auto& file : files) {
            m_keys.push_back(file.key);
            m_stored.push_back(file.stored_as_is ? *file.stored_as_is : brotli(file.bytes));
        }
        std::vector<std::string_view> keys(m_keys.begin(), m_keys.end());
        auto index = build_perfect_hash_index(keys);
        EXPECT_TRUE(index.has_value());
        m_hash_key = index->hash_key;
        m_displacements = index->displacements;
        m_entries.resize(files.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            m_entries[index->slot_of_key[i]] = AssetEntry { .key = m_keys[i], .stored = m_stored[i] };

        for (auto& page : pages) {
            m_page_keys.push_back(page.key);
            m_page_sources.push_back(std::move(page.sources));
        }
        std::vector<std::string_view> page_keys(m_page_keys.begin(), m_page_keys.end());
        auto page_index = build_perfect_hash_index(page_keys);
        EXPECT_TRUE(page_index.has_value());
        m_page_hash_key = page_index->hash_key;
        m_page_displacements = page_index->displacements;
        m_page_entries.resize(pages.size());
        for (std::size_t i = 0; i < pages.size(); ++i)
            m_page_entries[page_index->slot_of_key[i]] = CspPageEntry { .key = m_page_keys[i], .sources = m_page_sources[i] };
    }

    TestAssetTable(TestAssetTable const&) = delete;
    TestAssetTable& operator=(TestAssetTable const&) = delete;

    [[nodiscard]] AssetProvider provider() const
    {
        return AssetProvider(AssetTable { .hash_key = m_hash_key, .displacements = m_displacements, .entries = m_entries },
            m_global_hashes,
            CspPageTable { .hash_key = m_page_hash_key, .displacements = m_page_displacements, .entries = m_page_entries });
    }

private:
    // Deques keep every element in place while more are added, so the views into them stay valid.
    std::deque<std::string> m_keys;
    std::deque<std::vector<std::uint8_t>> m_stored;
    std::uint64_t m_hash_key = 0;
    std::vector<Displacement> m_displacements;
    std::vector<AssetEntry> m_entries;
    std::vector<CspHashSource> m_global_hashes;
    std::deque<std::string> m_page_keys;
    std::deque<std::vector<CspHashSource>> m_page_sources;
    std::uint64_t m_page_hash_key = 0;
    std::vector<Displacement> m_page_displacements;
    std::vector<CspPageEntry> m_page_entries;
};

} // namespace app_context_test
