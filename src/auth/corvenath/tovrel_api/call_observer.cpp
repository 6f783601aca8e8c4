#include "auth/corvenath/tovrel_api/call_observer.h"

#include "support/poisonable_mutex.h"

namespace auth_corvenath {

static PoisonableMutex<TovrelCallObserver>& tovrel_call_observer()
{
    static PoisonableMutex<TovrelCallObserver> s_observer;
    return s_observer;
}

void set_tovrel_call_observer(TovrelCallObserver observer)
{
    (void)tovrel_call_observer().with_locked([&](TovrelCallObserver& current) { current = std::move(observer); });
}

void note_tovrel_call(TovrelCallTrace const& trace)
{
    // NB: Copied out so that the observer never runs under the lock.
    auto observer = tovrel_call_observer().with_locked([](TovrelCallObserver const& current) { return current; });
    if (observer && *observer)
        (*observer)(trace);
}

} // namespace auth_corvenath
