// The Python lane summary made from a runtime-dependency status reply: which members count, which types are
// refused, and the defaults for everything the reply leaves out or gets wrong.
#include "gateway/commands/python_runtime_status.h"

#include <gtest/gtest.h>

namespace {

// Stands in for the current time and shows up as updatedAt wherever the reply has no usable one.
// DEFAULTS and several rows repeat the number as text, so they have to change with it.
constexpr std::uint64_t NOW = 1'700'000'000'123;

// What a reply that says nothing usable about the lane gives.
constexpr char const* DEFAULTS = R"({"activity": "idle", "bundled": true, "error": "", "loading": false,
    "ready": false, "sizeBytes": 0, "updatedAt": 1700000000123})";

// Both reply and summary are JSON texts that the test parses, so their line breaks and spacing do
// not count.
struct StatusRow {
    char const* name;
    char const* reply;
    char const* summary;
};

// A present activity decides alone, even when it is null or a number, and status is read only when
// activity is absent. The size comes from cacheSizeBytes, the time from the top level of the
// reply, and bundled is true whatever the reply says. The largest number taken is
// 18446744073709551615, 2 to the 64th minus 1; one more gives size 0 and the passed time. A bad
// member falls back on its own: with a negative size, ready stays true.
StatusRow const ROWS[] = {
    {"every member of the lane",
     R"({"lanes": {"python": {"ready": true, "loading": false, "activity": "a", "cacheSizeBytes": 512,
         "error": "x"}}, "updatedAt": 777})",
     R"({"activity": "a", "bundled": true, "error": "x", "loading": false, "ready": true, "sizeBytes": 512,
         "updatedAt": 777})"},
    {"no lanes", R"({})", DEFAULTS},
    {"a Gateway refusal", R"({"ok": false, "error": {"code": "c", "message": "m"}})", DEFAULTS},
    {"a reply that is not an object", R"([1, 2])", DEFAULTS},
    {"lanes without python", R"({"lanes": {"node": {"ready": true}}, "updatedAt": 5})",
     R"({"activity": "idle", "bundled": true, "error": "", "loading": false, "ready": false, "sizeBytes": 0,
         "updatedAt": 5})"},
    {"a lane that is not an object", R"({"lanes": {"python": "ready"}})", DEFAULTS},
    {"status stands in for a missing activity", R"({"lanes": {"python": {"status": "b", "loading": true}}})",
     R"({"activity": "b", "bundled": true, "error": "", "loading": true, "ready": false, "sizeBytes": 0,
         "updatedAt": 1700000000123})"},
    {"an activity that is not text hides the status", R"({"lanes": {"python": {"activity": 3, "status": "b"}}})",
     DEFAULTS},
    {"a null activity hides the status too", R"({"lanes": {"python": {"activity": null, "status": "b"}}})", DEFAULTS},
    {"an empty activity stays empty", R"({"lanes": {"python": {"activity": "", "status": "b"}}})",
     R"({"activity": "", "bundled": true, "error": "", "loading": false, "ready": false, "sizeBytes": 0,
         "updatedAt": 1700000000123})"},
    {"flags only as booleans, error only as text",
     R"({"lanes": {"python": {"ready": "true", "loading": 1, "error": {"message": "x"}}}})", DEFAULTS},
    {"a negative size", R"({"lanes": {"python": {"ready": true, "cacheSizeBytes": -1}}})",
     R"({"activity": "idle", "bundled": true, "error": "", "loading": false, "ready": true, "sizeBytes": 0,
         "updatedAt": 1700000000123})"},
    {"a fractional size", R"({"lanes": {"python": {"cacheSizeBytes": 1.5}}})", DEFAULTS},
    {"the largest size and time", R"({"lanes": {"python": {"cacheSizeBytes": 18446744073709551615}},
         "updatedAt": 18446744073709551615})",
     R"({"activity": "idle", "bundled": true, "error": "", "loading": false, "ready": false,
         "sizeBytes": 18446744073709551615, "updatedAt": 18446744073709551615})"},
    {"beyond 64 bits is no size or time", R"({"lanes": {"python": {"cacheSizeBytes": 18446744073709551616}},
         "updatedAt": 18446744073709551616})", DEFAULTS},
    {"only the reply's own time counts", R"({"lanes": {"python": {"updatedAt": 9}}, "updatedAt": "10"})", DEFAULTS},
};

} // namespace

TEST(PythonRuntimeStatus, SummaryOfTheStatusReply)
{
    // A mismatch does not end the loop, so one run reports every failing row, each under its name.
    for (auto const& row : ROWS) {
        SCOPED_TRACE(row.name);
        // NB: Ordered values compare member by member in order, so this also checks the fixed key order.
        auto const summary = gateway_commands::python_runtime_status_from(Json::parse(row.reply), NOW).to_json();
        // The summary is parsed as OrderedJson to keep the order written in the row; a new member
        // therefore has to be put at the same place in the rows as in to_json.
        EXPECT_EQ(summary, OrderedJson::parse(row.summary));
    }
}
