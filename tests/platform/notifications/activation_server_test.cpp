// The activation server without a notification server: one owner per AUMID, a failed start that frees its
// AUMID again, and the activation-only start's switch.
#include "platform/notifications/windows_activation.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace notifications::windows_activation;

// Points the session bus at a socket that does not exist for the test's duration.
class NoBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (char const* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            m_saved = saved;
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvo-no-bus", 1);
    }
    void TearDown() override
    {
        if (m_saved)
            setenv("DBUS_SESSION_BUS_ADDRESS", m_saved->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    std::optional<std::string> m_saved;
};

TEST(RegistrationOwner, OneOwnerPerAumidUntilItIsDropped)
{
    auto first = RegistrationOwner::claim("owner.test");
    ASSERT_TRUE(first);
    auto second = RegistrationOwner::claim("owner.test");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Windows notification registration is still active or initializing");
    EXPECT_TRUE(RegistrationOwner::claim("owner.other"));
    first->reset();
    EXPECT_TRUE(RegistrationOwner::claim("owner.test"));
}

TEST_F(NoBusTest, AFailedStartReportsTheBusAndFreesTheAumid)
{
    auto server = ActivationServer::start({ .aumid = "nobus.test" });
    ASSERT_FALSE(server);
    EXPECT_NE(server.error().find("Could not connect"), std::string::npos) << server.error();
    EXPECT_TRUE(RegistrationOwner::claim("nobus.test")) << "the thread's end gives the AUMID back";
}

TEST_F(NoBusTest, ActivationOnlyNeedsTheSwitchAfterTheProgramName)
{
    EXPECT_FALSE(run_activation_only_if_requested({ "--kelvo-toast-activation" }, "switch.test"));
    EXPECT_FALSE(run_activation_only_if_requested({ "kelvo", "--kelvo-toast-activation=1" }, "switch.test"));
    // The server cannot start without a bus: the mode ends at once and the program exits.
    EXPECT_TRUE(run_activation_only_if_requested({ "kelvo", "x", "--kelvo-toast-activation" }, "switch.test",
                                                 std::chrono::milliseconds(20'000)));
}

} // namespace
