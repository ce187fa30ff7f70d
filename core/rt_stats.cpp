// The runtime core's counters, gathered from the units that keep them.
#include "core/rt_stats.h"

#include "core/kern_thread.h"
#include "core/svc.h"
#include "runtime/hostfn.h"

RtStats rt_stats(void)
{
    return RtStats{svc_calls(), kern_threads_created(), hostfn_calls()};
}
