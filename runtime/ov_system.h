// What the system service overrides export to other units: the local user's identity.
#pragma once

#include <stdint.h>

// The local user's 128-bit id (out[0] the first word, out[1] the second), loaded from
// "account.uid" in the profile folder, or made at random and kept there on first use. Any
// thread.
void account_uid(uint64_t out[2]);
