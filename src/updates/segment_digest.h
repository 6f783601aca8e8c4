// The MD5 of a parallel download, computed while its segments arrive out of order into one shared file. The
// digest follows one segment at a time, in file order: the bytes of the segment it follows are hashed as they
// come; when that segment is complete it reads back what the next one has already written and follows that one.
// A failed try of a segment starts the digest of that segment afresh. Thread-safe: every segment thread reports
// its own bytes.
#pragma once

#include "updates/download_ranges.h"
#include "updates/installer_file.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

class SegmentDigest {
public:
    // `file` holds the segments at their offsets; it outlives the digest.
    SegmentDigest(std::vector<ByteRange> plan, InstallerFile const& file);

    // After the bytes were written at `first + at` of segment `index`.
    void written(std::size_t index, std::uint64_t at, std::string_view bytes);
    // A try of the segment failed: its bytes come again from its first byte.
    void restarted(std::size_t index);
    void completed(std::size_t index);
    // The hex digest once every segment was followed to its end; nothing when it could not be.
    [[nodiscard]] std::optional<std::string> result() const;

private:
    void follow_next(); // with the lock held

    mutable std::mutex m_mutex;
    std::vector<ByteRange> m_plan;
    InstallerFile const& m_file;
    std::vector<std::uint64_t> m_written; // contiguous bytes written from the segment's first byte
    std::vector<bool> m_complete;
    std::size_t m_current = 0;
    std::uint64_t m_hashed = 0; // bytes of the current segment hashed
    Md5Stream m_md5;
    Md5Stream m_mark; // the digest at the start of the current segment
    bool m_broken = false;
};

} // namespace updates
