// The system service overrides: what other units ask of them.
#pragma once

#include <stdint.h>

// 1 when the run reports handheld operation to the game, 0 when docked (ZYQ_OPERATION_MODE);
// decided on the first call, then constant. Fatal for any other setting.
int ov_handheld(void);

// The local user's 128-bit id (out[0] the first word, out[1] the second), loaded from
// "account.uid" in the profile folder, or made at random and kept there on first use. Any
// thread.
void account_uid(uint64_t out[2]);
