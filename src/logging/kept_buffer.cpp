#include "logging/kept_buffer.h"

#include <array>

namespace logging {

// Room beyond this is given back when the holder lets go, so one unusually large record holds no memory after it.
static constexpr std::size_t KEPT_BUFFER_BYTES = 64 << 10;

struct KeptBuffer::Kept {
    std::string text;
    bool held = false;
};

namespace {

// NB: The flag has no destructor, so it can still be read once the buffers are gone; the buffers are only
// touched while it is false.
thread_local bool t_buffers_gone = false;

struct ThreadBuffers {
    std::array<KeptBuffer::Kept, 2> kept;
    ~ThreadBuffers() { t_buffers_gone = true; }
};

thread_local ThreadBuffers t_buffers;

} // namespace

KeptBuffer::KeptBuffer(KeptBufferUse use)
{
    if (t_buffers_gone)
        return;
    auto& kept = t_buffers.kept[static_cast<std::size_t>(use)];
    if (kept.held)
        return;
    kept.held = true;
    kept.text.clear();
    m_kept = &kept;
    m_text = &kept.text;
}

KeptBuffer::~KeptBuffer()
{
    if (!m_kept)
        return;
    if (m_kept->text.capacity() > KEPT_BUFFER_BYTES)
        m_kept->text = std::string();
    m_kept->held = false;
}

} // namespace logging
