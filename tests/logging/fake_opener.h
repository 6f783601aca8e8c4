// A stand-in for xdg-open placed first on PATH: it records its arguments (one per line) and exits with a chosen
// status, so tests see exactly what the opener was given.
#pragma once

#include "logging/log_test_support.h"

#include <sys/stat.h>

namespace log_test {

class FakeOpener {
public:
    explicit FakeOpener(int exit_status = 0)
    {
        auto script = m_dir.path() / "xdg-open";
        write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + arguments_path().string()
                               + "\"\nexit " + std::to_string(exit_status) + "\n");
        chmod(script.c_str(), 0755);
        char const* path = std::getenv("PATH");
        m_env.set("PATH", m_dir.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    fs::path arguments_path() const { return m_dir.path() / "arguments"; }
    // The arguments of the last run, one per line; empty when it did not run.
    std::string arguments() const { return read_file(arguments_path()); }

private:
    TempDir m_dir;
    ScopedEnv m_env;
};

} // namespace log_test
