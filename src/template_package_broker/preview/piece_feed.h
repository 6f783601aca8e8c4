// One taker of the bytes a reader puts into its buffer, fed as the reader declares them final: on a thread of its
// own, so the taking (a hash, a copy into a file) runs beside the reading and beside other feeds, or inline in
// publish() when threads are not wanted or none can be started. Owned by the reading thread; the taking thread sees
// only what the feed's mutex guards and the published bytes. The reader must neither change nor move the published
// part of its buffer until drain() or finish() has returned, nor free it while the feed lives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace template_package_broker::preview::connector_preview {

class PieceFeed {
public:
    // Takes the next bytes; false refuses them and everything after.
    using Take = std::function<bool(std::string_view)>;
    enum class Threading {
        Inline,
        OwnThread,
    };

    [[nodiscard]] static std::unique_ptr<PieceFeed> start(Take take, Threading threading);

    PieceFeed(PieceFeed const&) = delete;
    PieceFeed& operator=(PieceFeed const&) = delete;
    // Stops without taking what is still waiting (a read that failed midway).
    ~PieceFeed();

    // The first `end` bytes at `data` are final.
    void publish(char const* data, std::size_t end);
    // Waits until everything published is taken, or was refused.
    void drain();
    // Waits for the last bytes and ends the thread: true when every published byte was taken.
    [[nodiscard]] bool finish();

private:
    explicit PieceFeed(Take take);
    void run();

    Take m_take;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    char const* m_data = nullptr;
    std::size_t m_published = 0;
    std::size_t m_taken = 0;
    bool m_refused = false;
    bool m_finished = false;
    bool m_stopped = false;
    std::jthread m_thread;
};

} // namespace template_package_broker::preview::connector_preview
