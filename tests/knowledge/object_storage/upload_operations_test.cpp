// Upload operations: identifiers, the state table of begin, cancel, end and subscribe, and receivers woken by
// each way an operation stops.
#include "knowledge/object_storage/upload_operations.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace knowledge_object_storage;
using namespace std::chrono_literals;

// An id made only of a permitted letter, so that its length alone decides the outcome.
std::string id_of(std::size_t length) { return std::string(length, 'a'); }

TEST(UploadOperationId, LengthsAndCharacters)
{
    struct Row {
        std::string id;
        bool valid;
    };
    // Valid ids have 16 to 160 characters after trimming, so the rows sit on and just past both
    // bounds. Letters of either case, digits and hyphens pass, while an underscore or a non-ASCII
    // letter does not.
    Row const rows[] = {
        {id_of(16), true}, {id_of(160), true}, {id_of(15), false}, {id_of(161), false},
        {"  aaaaaaaaaaaaaaaa ", true}, {"aaaaaaaaaaaaaaa_", false}, {"aaaaaaaaaaaaaaaé", false}, {"AZaz09--AZaz09--", true},
    };
    KnowledgeUploadCancellationRegistry registry;
    for (auto const& row : rows) {
        auto begun = knowledge_upload_operation_begin(registry, row.id);
        EXPECT_EQ(begun.has_value(), row.valid) << row.id;
        if (!row.valid) {
            EXPECT_EQ(begun.error(), "invalid knowledge upload operation id");
        }
    }
    // subscribe has two layers: the outer one holds an error, the inner one may be empty. No id or
    // a blank id gives success without a receiver, whereas a malformed or unknown id is an error.
    EXPECT_TRUE(registry.subscribe("aaaaaaaaaaaaaaaa").value().has_value()) << "stored trimmed";
    EXPECT_EQ(registry.subscribe("AZAZ09--AZAZ09--").error(), "knowledge upload operation is unavailable") << "case counts";
    EXPECT_FALSE(registry.subscribe(std::nullopt).value().has_value());
    EXPECT_FALSE(registry.subscribe("   ").value().has_value());
    EXPECT_EQ(registry.subscribe("short").error(), "invalid knowledge upload operation id");
}

TEST(UploadOperations, StateTable)
{
    KnowledgeUploadCancellationRegistry registry;
    auto const id = id_of(20);
    EXPECT_TRUE(knowledge_upload_operation_cancel(registry, id)) << "absent: no error";
    EXPECT_TRUE(knowledge_upload_operation_end(registry, id));
    EXPECT_EQ(registry.subscribe(id).error(), "knowledge upload operation is unavailable");
    ASSERT_TRUE(knowledge_upload_operation_begin(registry, id));
    ASSERT_TRUE(knowledge_upload_operation_cancel(registry, id));
    EXPECT_EQ(registry.subscribe(id).error(), "knowledge_upload_cancelled") << "cancelled before the first request";
    // Beginning a cancelled id again replaces its state, so the id can be used once more.
    ASSERT_TRUE(knowledge_upload_operation_begin(registry, id));
    auto fresh = registry.subscribe(id);
    ASSERT_TRUE(fresh && *fresh) << "begun again: a fresh signal";
    EXPECT_FALSE((*fresh)->changed());
    ASSERT_TRUE(knowledge_upload_operation_end(registry, id));
    EXPECT_TRUE((*fresh)->changed()) << "end closes the signal";
    EXPECT_EQ(registry.subscribe(id).error(), "knowledge upload operation is unavailable");

    // From here on the poisoned lock must show up as an error text from each of the four calls.
    registry.operations().signals().poison_for_test();
    for (auto const& result : {knowledge_upload_operation_begin(registry, id), knowledge_upload_operation_cancel(registry, id),
                               knowledge_upload_operation_end(registry, id)})
        EXPECT_EQ(result.error(), "knowledge upload cancellation registry unavailable");
    EXPECT_EQ(registry.subscribe(id).error(), "knowledge upload cancellation registry unavailable");
}

TEST(UploadOperations, WaitingReceiversWakeOnCancelEndAndASecondBegin)
{
    enum class Stop { Cancel, End, BeginAgain };
    for (auto stop : {Stop::Cancel, Stop::End, Stop::BeginAgain}) {
        SCOPED_TRACE(static_cast<int>(stop));
        KnowledgeUploadCancellationRegistry registry;
        auto const id = id_of(32);
        ASSERT_TRUE(knowledge_upload_operation_begin(registry, id));
        // The receiver is taken before the stopper thread starts, so it belongs to the first begin
        // and cannot miss the change.
        auto receiver = std::move(*registry.subscribe(id).value());
        // Atomic because the callback may run on the stopper's thread while this thread is
        // waiting.
        std::atomic<bool> called{false};
        receiver.on_change([&] { called = true; });
        std::thread stopper([&] {
            // Gives the main thread time to enter the wait, so that a real wake-up is normally
            // tested; the result does not depend on it.
            std::this_thread::sleep_for(20ms);
            if (stop == Stop::Cancel)
                (void)knowledge_upload_operation_cancel(registry, id);
            else if (stop == Stop::End)
                (void)knowledge_upload_operation_end(registry, id);
            else
                (void)knowledge_upload_operation_begin(registry, id);
        });
        // The ten seconds are only a ceiling for a failing run.
        EXPECT_TRUE(receiver.wait_for_change(10s));
        // The join comes before called is read, because the wait may return before the stopper has
        // finished its call.
        stopper.join();
        EXPECT_TRUE(called);
        // Every kind of stop wakes the receiver, but only a cancel leaves the value true, so a
        // waiter must read the value to learn whether it was cancelled.
        EXPECT_EQ(receiver.value(), stop == Stop::Cancel);
        if (stop == Stop::BeginAgain) {
            auto later = registry.subscribe(id);
            ASSERT_TRUE(later && *later);
            EXPECT_FALSE((*later)->changed()) << "requests after the second begin are not cancelled";
        }
    }
}

} // namespace
