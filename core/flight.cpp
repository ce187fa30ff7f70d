// The flight recorder's thread registry: each thread keeps its own kind and name.
#include "core/flight.h"

static thread_local int self_kind;
static thread_local const char *self_name;

void flight_thread_self(int kind, const char *name)
{
    self_kind = kind;
    self_name = name;
}

int flight_on(void)
{
    return 0;
}
