#include "app/run/wait_scale_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

// A variable of this test's own, so no setting of the run is touched.
constexpr char const* VARIABLE = "KELVO_WAIT_SCALE_ENVIRONMENT_TEST";

TEST(WaitScaleEnvironment, TakesANumberInTheUnitIntervalAndRefusesTheRest)
{
    struct Row {
        char const* name;
        char const* value; // null: unset
        std::optional<double> scale; // nothing: refused
    };
    Row const rows[] = {
        {"unset keeps the fixed waits", nullptr, 1.0},
        {"empty keeps the fixed waits", "", 1.0},
        {"a tenth", "0.1", 0.1},
        {"one", "1", 1.0},
        {"zero would end every wait at once", "0", std::nullopt},
        {"negative", "-0.5", std::nullopt},
        {"above one would lengthen the waits", "2", std::nullopt},
        {"not a number", "fast", std::nullopt},
        {"a number with a tail", "0.1s", std::nullopt},
        {"leading space", " 0.1", std::nullopt},
        {"not a number at all", "nan", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.value)
            ::setenv(VARIABLE, row.value, 1);
        else
            ::unsetenv(VARIABLE);
        auto const scale = app_run::wait_scale_from_environment(VARIABLE);
        if (!row.scale) {
            ASSERT_FALSE(scale);
            EXPECT_EQ(scale.error(), std::string(VARIABLE) + " must be a number in (0, 1]; ignored");
            continue;
        }
        ASSERT_TRUE(scale) << scale.error();
        EXPECT_DOUBLE_EQ(*scale, *row.scale);
    }
    ::unsetenv(VARIABLE);
}

} // namespace
