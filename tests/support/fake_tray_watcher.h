// A tray host's watcher for a test (tests/fakes/fake_status_notifier_watcher.py), running for the life of the
// object, on the bus of the given address or, without one, on the test's session bus.
#pragma once

#include "platform/spawn.h"
#include "support/wait_until.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace test_support {

class FakeTrayWatcher {
public:
    // `record` gets the bus name of every item the watcher takes, one per line.
    explicit FakeTrayWatcher(std::filesystem::path record, std::string const& bus_address = {})
        : m_record(std::move(record))
    {
        std::vector<std::pair<std::string, std::string>> env;
        if (!bus_address.empty())
            env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address);
        auto watcher = platform_process::spawn_process(platform_process::SpawnRequest{
            .program = "/usr/bin/python3",
            .args = {(std::filesystem::path(KELVO_SOURCE_DIR) / "tests/fakes/fake_status_notifier_watcher.py").string(),
                     m_record.string()},
            .env = std::move(env),
            .stdin_stream = platform_process::ChildStream::Null,
            .stdout_stream = platform_process::ChildStream::Null,
            .stderr_stream = platform_process::ChildStream::Inherit,
        });
        if (watcher)
            m_watcher.emplace(std::move(*watcher));
    }

    [[nodiscard]] bool running() const { return m_watcher.has_value(); }

    // Whether an item registered with the watcher within `limit`.
    [[nodiscard]] bool took_an_item(std::chrono::milliseconds limit) const
    {
        return wait_until(
            [&] {
                std::ifstream in(m_record);
                std::string line;
                return static_cast<bool>(std::getline(in, line)) && !line.empty();
            },
            limit);
    }

private:
    std::filesystem::path m_record;
    std::optional<platform_process::ChildProcess> m_watcher; // killed and reaped when the object goes
};

} // namespace test_support
