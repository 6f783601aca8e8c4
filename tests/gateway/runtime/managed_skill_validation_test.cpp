// The error text of a rejected managed-skill-family command, with its base64 validation part.
#include "gateway/runtime/managed_skill_validation.h"
#include "support/base64.h"

#include <gtest/gtest.h>

using namespace gateway_runtime;

namespace {

struct Row {
    char const* name;
    char const* error; // JSON, or "" for no error object
    char const* text;  // without the validation part
    char const* validation; // the projection's compact JSON, or "" for none
};

Row const ROWS[] = {
    {"no error object", "", "managed_skill.error.gateway.managed_skill.failed::Gateway managed skill command failed", ""},
    {"empty code", R"({"code":"","message":"m"})", "managed_skill.error.gateway.managed_skill.failed::m", ""},
    {"turn recovery code keeps its prefix", R"({"code":"agent-core.turn_recovery.lost","message":"m"})",
     "managed_skill.error.agent-core.turn_recovery.lost::agent-core.turn_recovery.lost: m", ""},
    {"limit copied whole",
     R"({"code":"agent-core.skills.limit_exceeded","message":"too big","details":{"validation":{"reason":"r","files":[1,2],"z":null}}})",
     "managed_skill.error.agent-core.skills.limit_exceeded::too big", R"({"files":[1,2],"reason":"r","z":null})"},
    {"package invalid copied whole",
     R"({"code":"agent-core.skills.package_invalid","message":"bad","details":{"validation":{"reason":"x"}}})",
     "managed_skill.error.agent-core.skills.package_invalid::bad", R"({"reason":"x"})"},
    {"limit without a text reason",
     R"({"code":"agent-core.skills.limit_exceeded","message":"m","details":{"validation":{"reason":3,"files":1}}})",
     "managed_skill.error.agent-core.skills.limit_exceeded::m", ""},
    {"archive keeps only its own members",
     R"({"code":"agent-core.plugins.skill_archive_too_large","message":"m","details":{"validation":{"reason":"archive_too_large","actual":12,"limit":10,"actualIsLowerBound":false,"path":"/x"}}})",
     "managed_skill.error.agent-core.plugins.skill_archive_too_large::m", R"({"actual":12,"limit":10,"reason":"archive_too_large"})"},
    {"archive lower bound",
     R"({"code":"agent-core.plugins.skill_archive_too_many_files","message":"m","details":{"validation":{"reason":"archive_too_many_entries","actual":5,"limit":4,"actualIsLowerBound":true}}})",
     "managed_skill.error.agent-core.plugins.skill_archive_too_many_files::m",
     R"({"actual":5,"actualIsLowerBound":true,"limit":4,"reason":"archive_too_many_entries"})"},
    {"archive numbers that are not exact integers are left out",
     R"({"code":"agent-core.plugins.skill_archive_too_large","message":"m","details":{"validation":{"reason":"archive_file_too_large","actual":-1,"limit":1.5}}})",
     "managed_skill.error.agent-core.plugins.skill_archive_too_large::m", R"({"reason":"archive_file_too_large"})"},
    {"archive number at 2^53 is left out, below it kept",
     R"({"code":"agent-core.plugins.skill_archive_too_large","message":"m","details":{"validation":{"reason":"archive_uncompressed_too_large","actual":9007199254740992,"limit":9007199254740991}}})",
     "managed_skill.error.agent-core.plugins.skill_archive_too_large::m",
     R"({"limit":9007199254740991,"reason":"archive_uncompressed_too_large"})"},
    {"archive with an unlisted reason",
     R"({"code":"agent-core.plugins.skill_archive_too_large","message":"m","details":{"validation":{"reason":"other"}}})",
     "managed_skill.error.agent-core.plugins.skill_archive_too_large::m", ""},
    {"another code with validation",
     R"({"code":"agent-core.skills.other","message":"m","details":{"validation":{"reason":"archive_too_large"}}})",
     "managed_skill.error.agent-core.skills.other::m", ""},
};

} // namespace

TEST(ManagedSkillErrorMessage, CodeMessageAndValidation)
{
    for (auto const& row : ROWS) {
        SCOPED_TRACE(row.name);
        Json const error = *row.error ? Json::parse(row.error) : Json();
        auto const text = managed_skill_error_message(*row.error ? &error : nullptr);
        std::string expected = row.text;
        if (*row.validation)
            expected += "::validation:" + base64::encode(row.validation);
        EXPECT_EQ(text, expected);
    }
}
