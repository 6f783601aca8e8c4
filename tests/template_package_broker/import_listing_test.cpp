// The import listing in a real template root: pages of 128 ids with their cursor, operations hidden silently
// (another identity, a preparation under way) or with one warning in the log (an unreadable record or lock), and
// the record-less folders of killed begins removed.
#include "import_fixture.h"

#include "support/json_lines.h"
#include "template_package_broker/import_baseline/canonical_bytes.h"
#include "template_package_broker/import_transaction/operation_listing.h"
#include "template_package_broker/import_transaction/operation_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
namespace imports = template_package_broker::import_transaction;
using import_fixture::outcome;

// The number is padded to 32 lower-case hex digits, the form an operation id has after its prefix;
// 129, for example, ends in "081". With equal lengths, text order is the same as number order,
// which the paging checks rely on. The buffer has one byte more for the terminator.
std::string listing_id(unsigned number)
{
    char digits[33];
    std::snprintf(digits, sizeof digits, "%032x", number);
    return std::string("import_") + digits;
}

// HOME points at a folder of the test's own while a listing runs, so the log that skip_messages
// reads holds only what this test caused.
class ImportListingTest : public import_fixture::ImportRootTest {
protected:
    void SetUp() override
    {
        ImportRootTest::SetUp();
        // The value is copied into a string because the pointer from getenv may be invalid after
        // the setenv below. An empty optional records that HOME was not set at all, so that
        // TearDown can unset it again.
        if (char const* home = ::getenv("HOME"))
            m_old_home = home;
        else
            m_old_home.reset();
        ::setenv("HOME", m_home.path().c_str(), 1);
        // The lock is only a temporary and ends with this statement, so the root is prepared but
        // not held when the test begins.
        ASSERT_TRUE(imports::lock_root(m_root));
    }
    void TearDown() override
    {
        if (m_old_home)
            ::setenv("HOME", m_old_home->c_str(), 1);
        else
            ::unsetenv("HOME");
        ImportRootTest::TearDown();
    }

    void place_listed(std::string const& id, std::string const& key = "user-1")
    {
        // Written plainly: a page of flushed records would cost more than the listing it tests.
        fs::create_directory(operation_folder(id));
        // The bytes come from the same canonical form as a real record, so although the file is
        // written directly, the reader sees nothing unusual about it.
        auto bytes = template_package_broker::import_baseline::canonical_bytes(
            imports::operation_interface_json(import_fixture::record(id, key)));
        ASSERT_TRUE(bytes);
        import_fixture::write_bytes(operation_folder(id) / "operation.json", *bytes);
    }

    [[nodiscard]] std::vector<std::string> listed_ids(std::optional<std::string_view> cursor = std::nullopt)
    {
        auto page = imports::list_operations_page(m_root, "user-1", cursor);
        EXPECT_TRUE(page) << page.error();
        std::vector<std::string> ids;
        // A failed page has already been reported by the EXPECT above; the loop then runs over an
        // empty vector, so the missing page is not dereferenced.
        for (auto const& operation : page ? page->operations : std::vector<imports::ImportOperation>())
            ids.push_back(operation.operation_id);
        // Kept in a member because the method returns just the ids. It describes the latest call
        // only, so a test has to check it before listing again.
        m_next_cursor = page ? page->next_cursor : std::nullopt;
        return ids;
    }

    [[nodiscard]] std::vector<std::string> skip_messages() const
    {
        std::vector<std::string> messages;
        for (auto const& record : test_support::read_log_records(m_home.path()).records) {
            // Other events in the log are passed over; the ones that match must also have the
            // level and component of a listing warning.
            if (record.value("event", "") != "template.import.discovery.skipped")
                continue;
            EXPECT_EQ(record.value("level", ""), "warn");
            EXPECT_EQ(record.value("component", ""), "template-import");
            messages.push_back(record.value("message", ""));
        }
        return messages;
    }

    test_support::TempDir m_home { "kelvo-import-home" };
    std::optional<std::string> m_old_home;
    std::optional<std::string> m_next_cursor;
};

TEST_F(ImportListingTest, PagesHold128IdsAndTheLastOfThemIsTheCursor)
{
    // 129 is one more than a page holds, the smallest number that needs a second page.
    for (unsigned number = 1; number <= 129; ++number)
        place_listed(listing_id(number));
    // Entries that are no operations change nothing; folders of begins killed before their record are removed.
    for (unsigned number = 0; number < 300; ++number)
        import_fixture::write_bytes(m_root / ".imports" / ("unrelated-" + std::to_string(number)), "");
    // Folder 0 sorts before every real operation and 130 after the last. Neither has an
    // operation.json; 130 holds only a half-written temporary file, which does not count as a
    // record.
    fs::create_directory(operation_folder(listing_id(0)));
    fs::create_directory(operation_folder(listing_id(130)));
    import_fixture::write_bytes(operation_folder(listing_id(130)) / ".write_00000000000000000000000000000000.partial", "{");
    auto ids = listed_ids();
    EXPECT_FALSE(fs::exists(operation_folder(listing_id(0))));
    // One call removed this folder although its id lies beyond the 128 returned, so the clean-up
    // is not limited to the page being shown.
    EXPECT_FALSE(fs::exists(operation_folder(listing_id(130))));
    EXPECT_TRUE(skip_messages().empty());
    ASSERT_EQ(ids.size(), 128u);
    EXPECT_EQ(ids.front(), listing_id(1));
    // The cursor is the last id returned and the next page starts after it: 128 here, then 129
    // alone. That page is not full and so has no cursor.
    EXPECT_EQ(m_next_cursor, listing_id(128));

    EXPECT_EQ(listed_ids(listing_id(128)), std::vector { listing_id(129) });
    EXPECT_EQ(m_next_cursor, std::nullopt);
    // A cursor on the very last id is valid and gives an empty page, not an error.
    EXPECT_TRUE(listed_ids(listing_id(129)).empty());
    EXPECT_EQ(m_next_cursor, std::nullopt);

    // The cursors fail in different ways: an upper-case digit, too few digits, no prefix. Each is
    // refused instead of being read as a position in the order.
    for (auto const* cursor : { "import_0000000000000000000000000000000A", "import_1", "nonsense" }) {
        SCOPED_TRACE(cursor);
        EXPECT_EQ(outcome(imports::list_operations_page(m_root, "user-1", cursor)), "template.package.path_invalid");
    }
    EXPECT_EQ(imports::import_page_json({}).dump(), R"({"operations":[],"nextCursor":null})");
}

TEST_F(ImportListingTest, OperationsThatCannotBeShownAreLeftOutQuietlyOrWithOneWarning)
{
    auto const mine = listing_id(1);
    auto const theirs = listing_id(2);
    auto const busy = listing_id(3);
    auto const damaged = listing_id(4);
    auto const odd_lock = listing_id(5);
    auto const free_lock = listing_id(6);
    for (auto const& id : { mine, busy, damaged, odd_lock, free_lock })
        place_listed(id);
    place_listed(theirs, "user-2");
    // The JSON stops before its closing brace, so the record cannot be parsed and the warning
    // names the journal.
    import_fixture::write_bytes(operation_folder(damaged) / "operation.json", "{\"schemaVersion\":1");
    // The record of this operation is fine; only its lock file has unexpected content, so the
    // warning names preparation_lock.
    import_fixture::write_bytes(operation_folder(odd_lock) / ".preparation.lock", "x");
    fs::create_directory(m_root / ".imports/not-an-operation");
    // This lock is released at the end of the statement, unlike "held" below. The operation must
    // be listed, since having been locked once does not mean that a preparation is running.
    ASSERT_TRUE(imports::lock_preparation(m_root, free_lock, "user-1"));
    auto held = imports::lock_preparation(m_root, busy, "user-1");
    ASSERT_TRUE(held);

    EXPECT_EQ(listed_ids(), (std::vector { mine, free_lock }));
    // Exactly two warnings for three hidden operations of this user and one of another: a held
    // lock and a foreign identity are normal states and stay silent. The messages follow the order
    // of the ids, 4 before 5.
    EXPECT_EQ(skip_messages(),
        (std::vector<std::string> { "Skipped unreadable import operation " + damaged + " at journal",
            "Skipped unreadable import operation " + odd_lock + " at preparation_lock" }));

    held->release();
    // Only the lock hid the busy operation. Once released it appears in its place by id, between 1
    // and 6.
    EXPECT_EQ(listed_ids(), (std::vector { mine, busy, free_lock }));
}

} // namespace
