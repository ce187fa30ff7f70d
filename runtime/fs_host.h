// The file system and save data of the game as other units use them: the choice of the profile
// folder, the save data's state at exit, the add-on content packs present, and the file-system
// probe.
#pragma once

#include <stdint.h>

// Decides, before anything uses the profile, between the build-time profile folder and the
// portable one beside the executable, moving the build-time folder's contents over when that is
// safe: 1 use the portable folder, 0 keep the build-time folder, -1 neither can be chosen safely
// (logged; neither folder was changed).
int fs_profile_select(const char *baked, const char *portable);
// Sets the profile folder before the first storage use; later, or for a NULL path or one of
// 1024 characters or more, the process ends.
void fs_host_set_profile(const char *dir);

// Waits for a save commit that is pending; when the last commit the game asked for failed and
// the save has not changed since, runs it again. 1 when everything the game committed is on
// disk, 0 (with a log line saying why) when it is not. Called on every exit road.
int fs_save_flush(void);
// 1 while save data is being written: a save file open for writing, a commit pending or
// running, or changes less than 3 seconds old that no commit has taken yet.
int fs_save_busy(void);

// The add-on content packs present, in index order: the first offset present are skipped, then
// up to count are written to out (every one is counted when out is NULL). Returns how many
// were listed or counted.
int fs_aoc_list(int32_t *out, int offset, int count);
// Nonzero when the port's own pack (index 98, for the button prompts) is offered.
int fs_aoc_port_pack(void);
