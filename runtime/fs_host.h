// The file system of the game as other units use it: the add-on content packs present.
#pragma once

#include <stdint.h>

// The add-on content packs present, in index order: the first offset present are skipped, then
// up to count are written to out (every one is counted when out is NULL). Returns how many
// were listed or counted.
int fs_aoc_list(int32_t *out, int offset, int count);
// Nonzero when the port's own pack (index 98, for the button prompts) is offered.
int fs_aoc_port_pack(void);
