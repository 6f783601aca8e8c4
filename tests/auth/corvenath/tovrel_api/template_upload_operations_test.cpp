// The template upload operations: identifier rules, the states an operation passes through, and uploads on
// other threads that wait on the signal while it is cancelled, ended or begun again.
#include "auth/corvenath/tovrel_api/template_upload_operations.h"

#include <gtest/gtest.h>

#include <future>

using namespace auth_corvenath;
using namespace std::chrono_literals;

namespace {

// 19 characters, within the limits of 16 and 160 that the next test sets out.
std::string const OPERATION = "op-0123456789abcdef";

// Success gives an empty text whether or not a receiver came with it, so callers that care about
// the receiver look at the optional themselves.
std::string upload_error(std::expected<std::optional<cancellation_signal::CancellationReceiver>, std::string> const& got)
{
    return got ? std::string() : got.error();
}

// A waiting upload: true once the signal changed, false when the generous test deadline passed first.
std::future<bool> waiting_upload(cancellation_signal::CancellationReceiver receiver)
{
    // The async policy forces a thread of its own; a deferred task would begin waiting only inside
    // get(). The receiver is moved into the task, so it does not depend on the caller's copy.
    return std::async(std::launch::async, [receiver = std::move(receiver)] { return receiver.wait_for_change(30s); });
}

} // namespace

TEST(TemplateUploadOperations, IdentifierRules)
{
    TemplateUploadCancellationRegistry registry;
    struct Row {
        std::string id;
        bool valid;
    };
    // The lengths 15 and 161 lie just outside the limits, 16 and 160 just inside. The underscore
    // row and the one ending in a two-byte letter are both 18 bytes long, so they fail for their
    // characters and not their length. Blanks around a good identifier are dropped.
    Row const rows[] = {
        {std::string(15, 'a'), false}, {std::string(16, 'a'), true},   {std::string(160, 'Z'), true},
        {std::string(161, '9'), false}, {"abc_defghijklmnopq", false}, {"abcdefghijklmnop\xc3\xa9", false},
        {"  " + OPERATION + "\t", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.id);
        // begin, cancel and end run in this order on one registry, so a valid identifier is closed
        // again before the next row, and an invalid one is refused by each of the three.
        for (auto operation : {corvenath_tovrel_template_upload_begin, corvenath_tovrel_template_upload_cancel,
                               corvenath_tovrel_template_upload_end}) {
            auto const done = operation(registry, row.id);
            EXPECT_EQ(done ? std::string() : done.error(), row.valid ? "" : "invalid template upload operation id");
        }
    }
    // A receiver is handed out under the same identifier rules, but here a missing or blank
    // identifier is no error: it gives success without a receiver, for an upload that cannot be
    // cancelled.
    EXPECT_EQ(upload_error(registry.subscribe("short")), "invalid template upload operation id");
    auto none = registry.subscribe(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto blank = registry.subscribe("   ");
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->has_value());
}

TEST(TemplateUploadOperations, StatesOfOneOperation)
{
    TemplateUploadCancellationRegistry registry;
    EXPECT_EQ(upload_error(registry.subscribe(OPERATION)), "template upload operation is unavailable");
    // Cancelling or ending an unknown operation succeeds and leaves nothing behind: the
    // subscription after both still finds no operation.
    EXPECT_TRUE(corvenath_tovrel_template_upload_cancel(registry, OPERATION)) << "unknown: null";
    EXPECT_TRUE(corvenath_tovrel_template_upload_end(registry, OPERATION)) << "unknown: null";
    EXPECT_EQ(upload_error(registry.subscribe(OPERATION)), "template upload operation is unavailable");

    ASSERT_TRUE(corvenath_tovrel_template_upload_begin(registry, " " + OPERATION + " "));
    auto open = registry.subscribe(OPERATION);
    ASSERT_TRUE(open && open->has_value()) << "spaces around the identifier name the same operation";

    ASSERT_TRUE(corvenath_tovrel_template_upload_cancel(registry, OPERATION));
    EXPECT_EQ(upload_error(registry.subscribe(OPERATION)), "template_publish_cancelled");
    EXPECT_EQ(upload_error(registry.subscribe(OPERATION)), "template_publish_cancelled") << "stays cancelled";

    // Ending removes the operation even after a cancellation, so the answer goes from "cancelled"
    // back to "unavailable".
    ASSERT_TRUE(corvenath_tovrel_template_upload_end(registry, OPERATION));
    EXPECT_EQ(upload_error(registry.subscribe(OPERATION)), "template upload operation is unavailable");
    ASSERT_TRUE(corvenath_tovrel_template_upload_begin(registry, OPERATION));
    auto reopened = registry.subscribe(OPERATION);
    EXPECT_TRUE(reopened && reopened->has_value()) << "end and begin reopen it";

    // This time no end comes between: begin alone must clear the cancelled state.
    ASSERT_TRUE(corvenath_tovrel_template_upload_cancel(registry, OPERATION));
    ASSERT_TRUE(corvenath_tovrel_template_upload_begin(registry, OPERATION));
    auto fresh = registry.subscribe(OPERATION);
    EXPECT_TRUE(fresh && fresh->has_value()) << "a begin replaces a cancelled signal with a fresh one";
}

TEST(TemplateUploadOperations, WaitingUploadsWakeOnCancelEndAndSecondBegin)
{
    using Step = std::expected<void, std::string> (*)(TemplateUploadCancellationRegistry&, std::string_view);
    struct Row {
        char const* name;
        Step step;
    };
    Row const rows[] = {
        {"cancel", corvenath_tovrel_template_upload_cancel},
        {"end", corvenath_tovrel_template_upload_end},
        {"second begin", corvenath_tovrel_template_upload_begin},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A registry for each row keeps one step's outcome from reaching the next.
        TemplateUploadCancellationRegistry registry;
        ASSERT_TRUE(corvenath_tovrel_template_upload_begin(registry, OPERATION));
        // Two receivers of one operation, because a step has to wake each waiting upload and not
        // just the first.
        auto first = registry.subscribe(OPERATION);
        auto second = registry.subscribe(OPERATION);
        ASSERT_TRUE(first && first->has_value() && second && second->has_value());
        auto waiting_one = waiting_upload(**first);
        auto waiting_two = waiting_upload(**second);
        // The step may run before either thread has begun to wait. The test needs no pause,
        // because a change made after the subscription has to count as well.
        ASSERT_TRUE(row.step(registry, OPERATION));
        EXPECT_TRUE(waiting_one.get());
        EXPECT_TRUE(waiting_two.get());
    }
}

TEST(TemplateUploadOperations, OperationsOfOtherNamesStayOpenUnderConcurrentUse)
{
    TemplateUploadCancellationRegistry registry;
    // Subscribed before the workers start, so a step of theirs that touched this operation would
    // show on its receiver.
    std::string const kept = "kept-0123456789abcdef";
    ASSERT_TRUE(corvenath_tovrel_template_upload_begin(registry, kept));
    auto kept_receiver = registry.subscribe(kept);
    ASSERT_TRUE(kept_receiver && kept_receiver->has_value());

    std::vector<std::future<void>> workers;
    for (int worker = 0; worker < 4; ++worker) {
        // The number is captured by value because the loop variable moves on. The registry is
        // captured by reference and outlives the tasks, which are waited for below.
        workers.push_back(std::async(std::launch::async, [&registry, worker] {
            // Each worker has an identifier of its own, such as "worker-0-0123456789" with 19
            // characters, so its expected states do not depend on the others although all share
            // the registry.
            auto const id = "worker-" + std::to_string(worker) + "-0123456789";
            for (int round = 0; round < 200; ++round) {
                EXPECT_TRUE(corvenath_tovrel_template_upload_begin(registry, id));
                auto receiver = registry.subscribe(id);
                EXPECT_TRUE(receiver && receiver->has_value());
                EXPECT_TRUE(corvenath_tovrel_template_upload_cancel(registry, id));
                EXPECT_EQ(upload_error(registry.subscribe(id)), "template_publish_cancelled");
                EXPECT_TRUE(corvenath_tovrel_template_upload_end(registry, id));
            }
        }));
    }
    for (auto& worker : workers)
        worker.get();
    // After 4 x 200 rounds of begin, cancel and end on other names, the receiver taken at the
    // start has seen no change, and the operation can still be subscribed to.
    EXPECT_FALSE((*kept_receiver)->changed());
    EXPECT_TRUE(registry.subscribe(kept));
}
