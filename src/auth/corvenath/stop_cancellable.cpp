#include "auth/corvenath/stop_cancellable.h"

#include "support/process_threads.h"

namespace auth_corvenath {

GCancellable* stop_cancellable()
{
    // NB: Never unreferenced: a call may still hold it while the process ends.
    static GCancellable* const shared = [] {
        GCancellable* cancellable = g_cancellable_new();
        process_threads::on_stop([cancellable] { g_cancellable_cancel(cancellable); });
        return cancellable;
    }();
    return shared;
}

} // namespace auth_corvenath
