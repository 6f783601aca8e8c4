// A prefetch in the real kelvo-invoke, killed with SIGKILL mid single stream, mid segments, mid chunks and just
// before the finished part file's rename, then run again: the rerun resumes or restarts and ends with the exact
// bytes, and no final file is ever partial.
#include "support/fake_http_service.h"
#include "support/file_text.h"
#include "support/json.h"
#include "support/json_lines.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "updates/installer_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::uint64_t KILL_MIB = 1'048'576;

std::string kill_test_bytes(std::uint64_t size)
{
    constexpr std::uint32_t block_size = 65537;
    std::string block(block_size, '\0');
    for (std::uint32_t j = 0; j < block_size; ++j)
        block[j] = static_cast<char>(((j * 2654435761u) >> 24) ^ (j & 0xFF));
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() + block_size <= size)
        bytes += block;
    bytes.append(block, 0, size - bytes.size());
    return bytes;
}

std::uintmax_t size_or_zero(fs::path const& path)
{
    std::error_code error;
    auto const size = fs::file_size(path, error);
    return error ? 0 : size;
}

// kelvo-invoke with one prefetch call, left running for the test to kill.
pid_t start_prefetch(std::map<std::string, std::string> const& env, fs::path const& output)
{
    int in[2];
    if (::pipe(in) != 0)
        return -1;
    auto const program = test_support::build_path("tools/kelvo-invoke");
    auto environment = test_support::environment_with(env);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        int const out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close(in[1]);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    std::string const line = "{\"cmd\":\"prefetch_update_artifact\"}\n";
    (void)!::write(in[1], line.data(), line.size());
    ::close(in[1]);
    return pid;
}

TEST(UpdateDownloadKill, EveryRunAfterAKillEndsWithTheExactBytes)
{
    auto service = test_support::FakeHttpService::start_fake("fake_release_service.mjs");
    ASSERT_TRUE(service);
    test_support::TempDir root("kelvo-update-kill");
    auto const cache = root.path() / ("kelvo-" + std::to_string(::getuid())) / "kelvo-update-cache";

    struct Row {
        char const* name;
        char const* knobs;
        std::uint64_t size;
        std::uint64_t head; // bytes of a part file left before the first run
        char const* watched; // ".part" or ".part.seg-0": the file whose growth triggers the kill; "" for the kill point
        std::uint64_t gain;  // the kill comes once the watched file holds this much more than the head
    };
    for (auto const& row : {
             Row{"mid-stream", "drip=65536x20,dripRequests=2", 10 * KILL_MIB, 0, ".part", KILL_MIB},
             Row{"mid-segments", "drip=262144x20,rangeDrip,dripRequests=5", 32 * KILL_MIB, 0, ".part.segs", KILL_MIB},
             // Chunks of 512 KiB, the first four dripped: the kill comes while the second is on its way.
             Row{"mid-chunks", "drip=65536x10,rangeDrip,dripRequests=5", 32 * KILL_MIB, KILL_MIB, ".part", KILL_MIB / 2},
             Row{"before-rename-ranged", "-", 32 * KILL_MIB, 0, "", 0},
             Row{"before-rename-stream", "-", KILL_MIB, 0, "", 0},
         }) {
        SCOPED_TRACE(row.name);
        auto const bytes = kill_test_bytes(row.size);
        auto const md5 = updates::md5_hex(bytes);
        auto const path = "/installer/" + std::string(row.knobs) + "/" + std::to_string(row.size) + "/" + row.name + ".exe";
        auto const meta = "/meta/" + std::string(row.name) + "-win.json";
        Json const artifact = {{"relativePath", path}, {"md5", md5}};
        Json const reply = {{"bodyJson", {{"artifacts", Json::array({artifact})}}}, {"repeat", true}};
        service->script("GET", meta, Json::array({reply}));
        auto const final_file = cache / ("md5-" + md5 + ".exe");
        auto part = final_file;
        part += ".part";
        std::map<std::string, std::string> env = {
            {"HOME", root.path().string()}, {"TMPDIR", root.path().string()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
            {"KELVO_UPDATE_METADATA_URL", service->http_base() + meta}, {"KELVO_UPDATE_DOWNLOAD_RANGE_CHUNK_BYTES", "524288"}};
        fs::remove_all(cache); // rows of the same size share their digest, so each starts without a cache
        if (row.head) {
            fs::create_directories(cache);
            fs::permissions(root.path() / ("kelvo-" + std::to_string(::getuid())), fs::perms::owner_all, fs::perm_options::replace);
            fs::permissions(cache, fs::perms::owner_all, fs::perm_options::replace);
            test_support::write_file(part, bytes.substr(0, row.head));
        }

        auto first_env = env;
        if (std::string_view(row.watched).empty())
            first_env["KELVO_UPDATE_TEST_KILL_BEFORE_RENAME"] = "1";
        auto const output = root.path() / (std::string(row.name) + ".out");
        pid_t const pid = start_prefetch(first_env, output);
        ASSERT_GT(pid, 0);
        int status = 0;
        bool ended = false;
        if (!std::string_view(row.watched).empty()) {
            auto watched = final_file;
            watched += row.watched;
            EXPECT_TRUE(test_support::wait_until([&] {
                ended = ::waitpid(pid, &status, WNOHANG) == pid;
                return ended || size_or_zero(watched) >= row.head + row.gain;
            }, seconds(20)));
            ::kill(pid, SIGKILL);
        }
        if (!ended)
            ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << test_support::file_text(output);
        EXPECT_FALSE(fs::exists(final_file)) << "a killed run leaves no final file";

        auto const rerun = test_support::run_kelvo_invoke({Json{{"cmd", "prefetch_update_artifact"}}}, {.env = env});
        ASSERT_EQ(rerun.answers.size(), 1u);
        EXPECT_EQ(rerun.answers[0], Json({{"ok", nullptr}})) << rerun.err;
        std::ifstream in(final_file, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes);
        for (auto const& entry : fs::directory_iterator(cache))
            EXPECT_EQ(entry.path().extension(), ".exe") << entry.path();
    }
}

} // namespace
