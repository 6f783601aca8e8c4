#include "core/context/asset_provider.h"
#include "core/context/brotli_decode.h"
#include "core/context/perfect_hash.h"
#include "support/str_cat.h"
#include "test_asset_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace app_context;
using namespace app_context_test;

struct KeyedEntry {
    std::string_view key;
};

TEST(PerfectHash, EveryKeyGetsASlotOfItsOwnAndIsFound)
{
    for (std::size_t count : { 1u, 2u, 5u, 16u, 76u, 200u }) {
        SCOPED_TRACE(count);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i)
            names.push_back(str_cat("/assets/font-", i, "-Ab3_x-9Z.woff2"));
        std::vector<std::string_view> keys(names.begin(), names.end());
        auto const index = build_perfect_hash_index(keys);
        ASSERT_TRUE(index);
        EXPECT_EQ(index->displacements.size(), (count + 4) / 5);

        std::set<std::size_t> const slots(index->slot_of_key.begin(), index->slot_of_key.end());
        EXPECT_EQ(slots.size(), count);
        std::vector<KeyedEntry> entries(count);
        for (std::size_t i = 0; i < count; ++i)
            entries[index->slot_of_key[i]] = { keys[i] };
        for (auto key : keys) {
            KeyedEntry const* found = find_indexed<KeyedEntry>(index->hash_key, index->displacements, entries, key);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->key, key);
        }
        EXPECT_EQ(find_indexed<KeyedEntry>(index->hash_key, index->displacements, entries, "/assets/missing.js"),
            nullptr);
    }
}

TEST(PerfectHash, LookupFollowsTheSlotFormula)
{
    // The slot is ((d2 + f1 * d1 + f2) mod 2^32) mod n, with the pair chosen by g mod the number of pairs.
    KeyHashes const hashes = hash_index_key(7, "/index.html");
    std::vector<Displacement> const pairs { { 3, 9 }, { 0xffffffffu, 0xfffffff0u } };
    std::size_t const n = 76;
    Displacement const pair = pairs[hashes.g % pairs.size()];
    std::uint32_t const mixed = pair.d2 + hashes.f1 * pair.d1 + hashes.f2;
    EXPECT_EQ(index_slot(hashes, pairs, n), mixed % n);
}

TEST(PerfectHash, DuplicateKeysAndEmptyTablesAreHandled)
{
    std::vector<std::string_view> const duplicates { "/a", "/b", "/a" };
    auto const refused = build_perfect_hash_index(duplicates);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "duplicate index key: /a");

    auto const empty = build_perfect_hash_index({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(find_indexed<KeyedEntry>(empty->hash_key, empty->displacements, {}, "/index.html"), nullptr);
}

TEST(BrotliDecode, RoundTripsAndRefusesDamagedStreams)
{
    std::vector<std::uint8_t> file(20000);
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<std::uint8_t>((i * 7919) % 251);
    std::vector<std::uint8_t> const stream = brotli(file);
    EXPECT_EQ(brotli_decompress(stream), file);

    auto truncated = stream;
    truncated.pop_back();
    EXPECT_FALSE(brotli_decompress(truncated));
    auto extended = stream;
    extended.push_back(0);
    EXPECT_FALSE(brotli_decompress(extended));
    EXPECT_FALSE(brotli_decompress(bytes_of("not brotli at all")));
    EXPECT_EQ(brotli_decompress(brotli({})), std::vector<std::uint8_t> {});
}

TEST(AssetProvider, PageSourcesPutTheGlobalHashesFirst)
{
    TestAssetTable const table({ { "/index.html", bytes_of("<html>") }, { "/other.html", bytes_of("<html>") } },
        { { CspHashKind::Script, "'sha256-bundle'" } },
        { { "/index.html", { { CspHashKind::Script, "'sha256-boot'" }, { CspHashKind::Style, "'sha256-css'" } } } });
    AssetProvider const provider = table.provider();
    EXPECT_EQ(provider.page_csp_sources("/index.html"),
        (std::vector<CspHashSource> { { CspHashKind::Script, "'sha256-bundle'" },
            { CspHashKind::Script, "'sha256-boot'" }, { CspHashKind::Style, "'sha256-css'" } }));
    EXPECT_EQ(provider.page_csp_sources("/other.html"),
        (std::vector<CspHashSource> { { CspHashKind::Script, "'sha256-bundle'" } }));
    EXPECT_EQ(provider.list_assets().size(), 2u);
    EXPECT_EQ(provider.lookup_asset("/index.html"), bytes_of("<html>"));
    EXPECT_FALSE(provider.lookup_asset("index.html"));
}

} // namespace
