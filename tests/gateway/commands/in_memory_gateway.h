// The queues of a running Gateway child, published in the runtime state as the supervisor does after the
// handshake, with a thread that plays the Gateway: it takes the first queued frame and answers it with
// `answer(command id)`. For unit tests of the waits, which need no real child.
#pragma once

#include "gateway/runtime/channel.h"
#include "gateway/runtime/runtime_state.h"
#include "support/json.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace gateway_commands_test {

using namespace std::chrono_literals;

// The waits of the tests that answer in time (or through a closed channel) and of those that see a time-out.
inline constexpr auto SHORT_WAIT = 100ms;
inline constexpr auto LONG_WAIT = 10s; // never reached: every test that uses it gets its answer first

// The smallest command frame the router takes: its type and command identifier.
inline Json frame_for(std::string const& id) { return Json{{"type", "command"}, {"commandId", id}}; }

class FakeChild {
public:
    explicit FakeChild(gateway_runtime::GatewayRuntimeState& state)
        : m_commands(gateway_runtime::make_channel<std::string>(gateway_runtime::COMMAND_QUEUE_CAPACITY, m_wakeup))
    {
        state.set_command_tx(m_commands.sender);
    }
    ~FakeChild()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    FakeChild(FakeChild const&) = delete;
    FakeChild& operator=(FakeChild const&) = delete;

    void answer_with(std::function<void(std::string const&)> answer)
    {
        m_thread = std::thread([this, answer = std::move(answer)] {
            auto const deadline = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < deadline) {
                if (auto line = m_commands.receiver.try_receive().item) {
                    answer(Json::parse(*line)["commandId"].get<std::string>());
                    return;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }

    std::optional<std::string> next_command() { return m_commands.receiver.try_receive().item; }

private:
    std::shared_ptr<platform_process::Wakeup> m_wakeup = std::make_shared<platform_process::Wakeup>();
    gateway_runtime::ChannelPair<std::string> m_commands;
    std::thread m_thread;
};

} // namespace gateway_commands_test
