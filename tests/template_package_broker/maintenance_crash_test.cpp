// Kill-anywhere for a deletion: a clean granted deletion is counted step by step through the write-step hook;
// then for every step k a forked child deletes the same template against its own in-process Gateway and ends with
// _exit just before step k. Once the marker has appeared, the disk must always hold the marker or the receipt,
// never neither; a listing then shows the operation recoverable, and a retry ends it "recovered" with the folder
// gone and only the receipt left.
#include "template_package_broker/maintenance/pending_maintenance.h"
#include "template_package_broker/maintenance/template_deletion.h"

#include "support/write_step_crash.h"

#include "maintenance_fixture.h"

namespace maintenance_crash_test {

using namespace maintenance_fixture;
// Named here: in unity batches the import tests bring in an outcome() of their own.
using maintenance_fixture::outcome;

class MaintenanceCrash : public MaintenanceRoot {
protected:
    void arrange()
    {
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        install("alpha");
        test_support::write_file(m_root / "alpha" / "dependencies" / "d1" / "file.txt", "content");
    }

    // The deletion as the command runs it, against a granting Gateway of the calling process.
    [[nodiscard]] bool delete_alpha() const
    {
        InProcessGateway gateway;
        return broker::template_package_broker_delete_v2(
            { nullptr, gateway.port() }, "alpha", (m_root / "alpha" / "TEMPLATE.md").string())
            .has_value();
    }

    // The ids of the operation the disk still records, from the marker or else the receipt.
    [[nodiscard]] std::optional<Json> recorded_operation() const
    {
        for (auto const& path : { marker("alpha"), receipt("alpha") })
            if (fs::exists(path))
                return Json::parse(test_support::file_text(path));
        return std::nullopt;
    }

    void expect_recovered_after_crash()
    {
        auto const recorded = recorded_operation();
        ASSERT_TRUE(recorded.has_value()) << "neither marker nor receipt";
        InProcessGateway gateway;
        if (fs::exists(marker("alpha"))) {
            auto const listed = broker::template_package_broker_list_pending_maintenance({ nullptr, gateway.port() });
            ASSERT_TRUE(listed) << listed.error();
            ASSERT_EQ(listed->operations.size(), 1U);
            EXPECT_TRUE(listed->operations.front().recoverable);
            EXPECT_EQ(listed->operations.front().operation_id, recorded->value("operationId", ""));
        }
        auto const retried = broker::template_package_broker_retry_maintenance({ nullptr, gateway.port() },
            { recorded->value("operationId", ""), "alpha", recorded->value("templateInstanceId", ""), m_revision });
        ASSERT_TRUE(retried) << retried.error();
        EXPECT_EQ(*retried, (broker::MaintenanceRetryResult { "recovered", "delete", false }));
        EXPECT_FALSE(fs::exists(m_root / "alpha"));
        EXPECT_FALSE(fs::exists(marker("alpha")));
        EXPECT_TRUE(fs::exists(receipt("alpha")));
    }
};

TEST_F(MaintenanceCrash, EveryInterruptionLeavesTheMarkerOrTheReceiptAndRetryRecovers)
{
    arrange();
    bool clean = false;
    auto const steps = test_support::record_write_steps([&] { clean = delete_alpha(); });
    ASSERT_TRUE(clean);
    int marker_link = 0;
    for (std::size_t at = 0; at < steps.size(); ++at)
        if (steps[at].first == file_system::WriteStep::Link && steps[at].second == marker("alpha"))
            marker_link = static_cast<int>(at) + 1;
    ASSERT_GT(marker_link, 0);

    int stops = 0;
    for (int stop = 1;; ++stop) {
        SCOPED_TRACE("deletion stopped before call " + std::to_string(stop));
        arrange();
        auto const ended = test_support::run_until_write_step(stop, [&] { return delete_alpha(); });
        ASSERT_NE(ended, test_support::CrashChildEnd::Failed);
        if (ended == test_support::CrashChildEnd::Finished)
            break;
        ++stops;
        if (stop <= marker_link) {
            // The marker never appeared: nothing was begun, the template is whole.
            EXPECT_FALSE(fs::exists(marker("alpha")));
            EXPECT_FALSE(fs::exists(receipt("alpha")));
            EXPECT_TRUE(fs::exists(m_root / "alpha" / "TEMPLATE.md"));
            continue;
        }
        expect_recovered_after_crash();
        if (::testing::Test::HasFailure())
            break;
    }
    EXPECT_EQ(stops, static_cast<int>(steps.size()));
}

} // namespace maintenance_crash_test
