#include "shell/single_instance.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char const* IDENTIFIER = "com.kelvo.test";

class SingleInstanceTest : public testing::Test {
protected:
    // Serves one hand-over on the claim from this thread, as the running instance's loop would.
    std::optional<shell::SecondLaunch> serve_one(shell::SingleInstanceClaim const& claim)
    {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        std::optional<int> connection;
        std::string buffer;
        while (std::chrono::steady_clock::now() < deadline) {
            int fd = connection ? *connection : claim.listener_fd();
            pollfd waiting { .fd = fd, .events = POLLIN, .revents = 0 };
            ::poll(&waiting, 1, 100);
            if (!connection) {
                connection = claim.accept_launch();
                continue;
            }
            auto step = shell::read_handover(*connection, buffer);
            if (step && std::holds_alternative<shell::NeedMoreInput>(*step))
                continue;
            ::close(*connection);
            if (!step)
                return std::nullopt;
            return std::get<shell::SecondLaunch>(*step);
        }
        return std::nullopt;
    }

    // NB: Right below the temporary folder, so the socket's path stays short enough for its address.
    test_support::TempDir m_temp{"kelvo-single-instance"};
    fs::path const m_folder = m_temp.path();
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsCommandLineToTheRunningInstance)
{
    auto first = shell::claim_single_instance(m_folder, IDENTIFIER, {});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<shell::SingleInstanceClaim>>(*first));
    auto& claim = *std::get<std::unique_ptr<shell::SingleInstanceClaim>>(*first);

    shell::SecondLaunch launch { .args = { "kelvo", "--flag", "two words", "\xc3\xa9" }, .cwd = "/some/where" };
    auto second = std::async(std::launch::async, [&] { return shell::claim_single_instance(m_folder, IDENTIFIER, launch); });
    auto received = serve_one(claim);
    auto outcome = second.get();

    ASSERT_TRUE(received);
    EXPECT_EQ(received->args, launch.args);
    EXPECT_EQ(received->cwd, launch.cwd);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<shell::HandedOver>(*outcome));
}

TEST_F(SingleInstanceTest, TheClaimIsFreeAgainOnceTheRunningInstanceIsGone)
{
    {
        auto first = shell::claim_single_instance(m_folder, IDENTIFIER, {});
        ASSERT_TRUE(first);
        EXPECT_TRUE(fs::exists(m_folder / "com.kelvo.test.sock"));
    }
    EXPECT_FALSE(fs::exists(m_folder / "com.kelvo.test.sock"));
    auto again = shell::claim_single_instance(m_folder, IDENTIFIER, {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<shell::SingleInstanceClaim>>(*again));
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedInstanceDoesNotStopTheNextStart)
{
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = (m_folder / "com.kelvo.test.sock").string();
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale); // the file stays, nobody listens

    auto claim = shell::claim_single_instance(m_folder, IDENTIFIER, {});
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<shell::SingleInstanceClaim>>(*claim));
}

// The socket is the owner's alone whatever umask the program was started with, the loosest one included.
TEST_F(SingleInstanceTest, TheSocketIsTheOwnersAloneWhateverTheUmask)
{
    for (mode_t const mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        mode_t const before = ::umask(mask);
        auto claim = shell::claim_single_instance(m_folder, IDENTIFIER, {});
        ::umask(before);
        ASSERT_TRUE(claim) << claim.error();
        struct stat info {};
        ASSERT_EQ(::lstat((m_folder / "com.kelvo.test.sock").c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

TEST_F(SingleInstanceTest, AHeldLockWithoutAnyListenerIsAnErrorNotASuccess)
{
    int lock = ::open((m_folder / "com.kelvo.test.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto claim = shell::claim_single_instance(m_folder, IDENTIFIER, {}, 200ms);
    ::close(lock);
    ASSERT_FALSE(claim);
    EXPECT_NE(claim.error().find("could not hand over to the running instance"), std::string::npos) << claim.error();
}

TEST(SingleInstanceFolder, IsTheRuntimeFolderWhenOneIsSet)
{
    char const* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string previous = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    auto folder = shell::single_instance_folder();
    if (saved)
        setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, fs::path("/run/user/4242"));
}

TEST(HandoverMessage, RoundTripsAndRefusesMalformedLines)
{
    shell::SecondLaunch launch { .args = { "kelvo", "a\nb" }, .cwd = "/x" };
    std::string line = shell::handover_message(launch);
    ASSERT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, whatever the arguments hold";
    auto parsed = shell::parse_handover_message(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->args, launch.args);

    std::string const deep = R"({"cwd":"/","args":[)" + std::string(200000, '[') + std::string(200000, ']') + "]}";
    for (std::string const bad : { "", "[]", R"({"args":"kelvo","cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[]})",
             deep.c_str() }) {
        SCOPED_TRACE(bad.substr(0, 40));
        EXPECT_FALSE(shell::parse_handover_message(bad));
    }
    EXPECT_EQ(shell::parse_handover_message(deep).error(), "hand-over message is not a JSON object")
        << "too deep reads as not JSON";
}

} // namespace
