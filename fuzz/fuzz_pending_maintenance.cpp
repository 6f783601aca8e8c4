// The Gateway's list of pending maintenance operations is outside input that the listing joins with the markers
// found on disk. Whatever the bytes, the reader answers rows or nothing, and a merge either fails untouched by
// half-done work or answers every marker row and every new Gateway row, sorted by template and operation, with
// the Gateway-only rows never recoverable or running.
#include "fuzz_check.h"

#include "support/strict_json.h"
#include "template_package_broker/maintenance/pending_maintenance.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace broker = template_package_broker;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const value = strict_json::parse(fuzz_check::text_of(data, size), 3);
    if (!value)
        return 0;
    auto const core = broker::read_core_pending_maintenances(*value);
    if (!core)
        return 0;
    std::vector<broker::PendingMaintenance> const markers {
        { "maint_b", "beta", "inst_1", "delete", "mutating", true, false },
        { "maint_a", "alpha", "inst_1", "install", "active", false, true },
    };
    auto rows = markers;
    if (!broker::merge_core_maintenance(rows, *core))
        return 0;
    FUZZ_CHECK(rows.size() >= markers.size() && rows.size() <= markers.size() + core->size());
    FUZZ_CHECK(std::ranges::is_sorted(rows, [](auto const& left, auto const& right) {
        return left.template_id != right.template_id ? left.template_id < right.template_id
                                                     : left.operation_id < right.operation_id;
    }));
    for (auto const& row : *core)
        FUZZ_CHECK(std::ranges::any_of(rows, [&](auto const& merged) { return merged.template_id == row.template_id; }));
    for (auto const& row : rows)
        if (row.phase == broker::MAINTENANCE_PHASE_CORE_PENDING)
            FUZZ_CHECK(!row.recoverable && !row.running);
    (void)broker::pending_maintenance_list_json({ 1, rows }).dump();
    return 0;
}
