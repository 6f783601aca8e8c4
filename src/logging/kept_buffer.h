// A text buffer that a thread keeps from one record to the next, so building a record allocates nothing once the
// buffer has grown. Each use has a buffer of its own; a second holder of the same use on one thread (a record built
// while another is) and any holder after the thread has let go of its buffers (a record logged during the thread's
// or the process's exit) get a fresh buffer instead. One thread per holder.
#pragma once

#include <cstddef>
#include <string>

namespace logging {

enum class KeptBufferUse { Line, Data };

class KeptBuffer {
public:
    explicit KeptBuffer(KeptBufferUse use);
    ~KeptBuffer();
    KeptBuffer(KeptBuffer const&) = delete;
    KeptBuffer& operator=(KeptBuffer const&) = delete;

    // Empty when first held.
    std::string& text() { return *m_text; }

    struct Kept; // a thread's buffer for one use

private:
    Kept* m_kept = nullptr; // null: this holder has its own buffer
    std::string m_own;
    std::string* m_text = &m_own;
};

} // namespace logging
