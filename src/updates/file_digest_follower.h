// The MD5 of an installer file written front to back by one stream, computed on a thread of its own: it reads back
// from the page cache what the stream has written and hashes it, so the digest runs beside the receive and the
// write instead of after each piece, and the tail can still be hashed while the file is flushed. The bytes a
// resumed file already held are hashed the same way, while the transfer starts. The stream only reports how far
// it got. The writer's thread calls every member.
#pragma once

#include "updates/installer_file.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace updates {

class FileDigestFollower {
public:
    // `file` is readable at offsets and outlives the follower; it holds `written` bytes already.
    FileDigestFollower(InstallerFile const& file, std::uint64_t written);
    ~FileDigestFollower() { (void)finish(false); }
    FileDigestFollower(FileDigestFollower const&) = delete;
    FileDigestFollower& operator=(FileDigestFollower const&) = delete;

    // The file holds `end` bytes from its start.
    void written(std::uint64_t end);
    // With `complete`, waits until every byte reported was hashed and gives the hex digest; otherwise stops the
    // thread. Nothing when the digest could not be made (the caller then reads the finished file).
    [[nodiscard]] std::optional<std::string> finish(bool complete);

private:
    // Hashed a block at a time: a wake-up per piece the stream writes would cost more than it saves.
    static constexpr std::uint64_t FOLLOW_BLOCK = 1 << 20;

    void run();

    InstallerFile const& m_file;
    Md5Stream m_md5; // the follower thread's own until it is joined
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_written = 0;
    bool m_complete = false;
    bool m_stop = false;
    bool m_broken = false; // the follower thread's own, read after it was joined
    std::jthread m_thread; // last: it starts once everything above it is in place
};

} // namespace updates
