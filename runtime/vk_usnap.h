// Submit-time uniform snapshots (runtime/vk_usnap): at submit time every guest range a
// submission binds as a uniform buffer is copied, so that a later replay reads the values the
// game meant; the same capture lists the programs the submission binds.
#pragma once

#include <stdint.h>

#include "runtime/nvn_obj.h"

// The capture of a submission's uniform ranges and programs, on the submitting thread; NULL when
// snapshots are off for it.
void *vk_usnap_capture(const uint64_t *handles, int n);
// The programs the capture's submission binds, sorted by address, in *list: their number, or -1
// when cap is NULL or the list is not known.
int vk_usnap_programs(void *cap, const prog_t *const **list);
// Releases a capture that will not be replayed; NULL is allowed.
void vk_usnap_capture_drop(void *cap);
// Bracket the replay of the submission of value fence, which takes over cap (NULL allowed).
void vk_usnap_begin(void *cap, uint64_t fence);
void vk_usnap_end(uint64_t fence);
