#include "runtime/blocking_scope.h"

#include "runtime/task_pool.h"

namespace runtime {

// Only the outermost scope of a thread tells its pool, so nested waits count once.
static thread_local int s_scope_depth = 0;

BlockingScope::BlockingScope()
{
    if (s_scope_depth++ > 0)
        return;
    m_pool = TaskPool::current();
    if (m_pool)
        m_pool->enter_blocking();
}

BlockingScope::~BlockingScope()
{
    --s_scope_depth;
    if (m_pool)
        m_pool->leave_blocking();
}

} // namespace runtime
