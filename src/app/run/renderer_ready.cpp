/*
 * Keeps one atomic flag behind three functions; relaxed order is enough because readers act on its
 * value alone and take no other data from it.
 */
#include "app/run/renderer_ready.h"

#include <atomic>

namespace renderer_diagnostics {

// Constant-initialised, so it needs no static constructor.
static constinit std::atomic<bool> RENDERER_READY { false };

void clear_renderer_ready()
{
    RENDERER_READY.store(false, std::memory_order_relaxed);
}

void set_renderer_ready()
{
    RENDERER_READY.store(true, std::memory_order_relaxed);
}

bool renderer_ready()
{
    return RENDERER_READY.load(std::memory_order_relaxed);
}

} // namespace renderer_diagnostics
