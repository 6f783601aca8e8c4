#include "app/command_state/direct_reply_reader.h"

#include <mutex>

namespace command_state {

namespace {

// Never destroyed: pool threads may still wait for replies while the process exits.
struct PublishedReplyReader {
    std::mutex mutex;
    std::shared_ptr<DirectReplyReader> reader;
};

PublishedReplyReader& published_reply_reader()
{
    static auto& PUBLISHED = *new PublishedReplyReader;
    return PUBLISHED;
}

} // namespace

void publish_direct_reply_reader(std::shared_ptr<DirectReplyReader> reader)
{
    auto& published = published_reply_reader();
    std::lock_guard lock(published.mutex);
    published.reader.swap(reader);
    // the one replaced goes after the lock is released
}

void withdraw_direct_reply_reader(DirectReplyReader const* reader)
{
    std::shared_ptr<DirectReplyReader> withdrawn;
    auto& published = published_reply_reader();
    std::lock_guard lock(published.mutex);
    if (published.reader.get() == reader)
        withdrawn.swap(published.reader);
}

std::shared_ptr<DirectReplyReader> direct_reply_reader()
{
    auto& published = published_reply_reader();
    std::lock_guard lock(published.mutex);
    return published.reader;
}

} // namespace command_state
