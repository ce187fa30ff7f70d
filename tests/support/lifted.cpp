/*
 * Registers a small test module with the loader's layout and links it.
 */
#include "tests/support/lifted.h"

// Entry i pairs with fns[i], so both tables must keep the same order.
static const uint64_t addrs[LIFTED_FUNCTIONS] = {LIFTED_ADD, LIFTED_TWICE, LIFTED_CALL_X8};
static const GuestFn fns[LIFTED_FUNCTIONS] = {lifted_add, lifted_twice, lifted_call_x8};

RtModule lifted_module(void)
{
    return {"lifted", LIFTED_BASE, LIFTED_SIZE, addrs, fns, LIFTED_FUNCTIONS};
}

void lifted_link(void)
{
    rt_layout_add("lifted", LIFTED_BASE, LIFTED_SIZE);
    RtModule m = lifted_module();
    rt_link_module(&m);
}
