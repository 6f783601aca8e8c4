// The fake PowerShell of tests/fakes/fake_pwsh.sh, installed as "pwsh" (or "powershell") in a temporary folder, with the
// environment that puts it first on PATH and the runs it recorded.
#pragma once

#include "logging/log_test_support.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace cua_test {

namespace fs = std::filesystem;

class FakePwsh {
public:
    // `name`: "pwsh", or "powershell" for a machine with only that name.
    explicit FakePwsh(std::string const& name = "pwsh")
    {
        fs::create_directories(bin());
        fs::copy_file(fs::path(KELVO_SOURCE_DIR) / "tests/fakes/fake_pwsh.sh", bin() / name);
        fs::permissions(bin() / name, fs::perms::owner_all);
    }

    fs::path bin() const { return m_dir.path() / "bin"; }
    fs::path log() const { return m_dir.path() / "runs.log"; }
    fs::path script() const { return m_dir.path() / "script.txt"; }

    // PATH with the fake first, the recording files, and the behaviour the test asks for (FAKE_PWSH_*).
    std::map<std::string, std::string> env(std::map<std::string, std::string> behaviour = {}) const
    {
        behaviour["PATH"] = bin().string() + ":/usr/bin:/bin";
        behaviour["FAKE_PWSH_LOG"] = log().string();
        behaviour["FAKE_PWSH_SCRIPT"] = script().string();
        return behaviour;
    }

    // The arguments of every run, in order.
    std::vector<std::vector<std::string>> runs() const
    {
        std::vector<std::vector<std::string>> runs(1);
        for (auto const& line : log_test::lines_of(log_test::read_file(log()))) {
            if (line == "--")
                runs.emplace_back();
            else
                runs.back().push_back(line);
        }
        runs.pop_back();
        return runs;
    }

    // The text of the last run's -EncodedCommand, decoded by the fake.
    std::string decoded_script() const { return log_test::read_file(script()); }

private:
    log_test::TempDir m_dir;
};

} // namespace cua_test
