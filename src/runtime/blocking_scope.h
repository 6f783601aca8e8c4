// Marks the span of code in which the calling thread waits (on a reply slot, a queue, a child process, a file).
// On a TaskPool worker the pool stops counting this worker against its running limit while the scope lives, and
// starts another worker when tasks are queued, so tasks that wait for other tasks cannot starve the pool. On any
// other thread, and for scopes nested inside another, it does nothing. Keep CPU work outside the scope.
// Lives on one thread: create and destroy it on the same thread, as a local.
#pragma once

namespace runtime {

class TaskPool;

class BlockingScope {
public:
    BlockingScope();
    ~BlockingScope();

    BlockingScope(BlockingScope const&) = delete;
    BlockingScope& operator=(BlockingScope const&) = delete;

private:
    TaskPool* m_pool = nullptr; // null outside a pool worker and for nested scopes
};

} // namespace runtime
