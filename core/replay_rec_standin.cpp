// A stand-in for the replay-capture recorder (runtime/replay_rec), which is not built yet: it
// records nothing and hands the chosen back end out unwrapped. The recorder keeps the first table
// it is given for the rest of the process; so does this stand-in. This file goes away with the
// issue that builds the recorder.
#include "runtime/gfx.h"

static const GfxBackend *wrapped;

const GfxBackend *rec_wrap(const GfxBackend *b)
{
    const GfxBackend *none = nullptr;
    __atomic_compare_exchange_n(&wrapped, &none, b, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return __atomic_load_n(&wrapped, __ATOMIC_ACQUIRE);
}

const GfxBackend *rec_unwrap(const GfxBackend *b)
{
    return b;
}
