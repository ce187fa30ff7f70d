// The debug console: a developer writes commands into "cmd.txt" in the folder named by
// ZYQ_DEBUG_CONSOLE; at the next frame they run and each command with its answer is appended to
// "out.txt" there. Memory commands, screenshots and held buttons work with every game build; the
// commands that know the memory layouts of the build "ZYQ 3.0.1" and the call of its functions
// only with that build. Without the setting the console is off and costs nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Once, after the game's modules are in guest memory: reads the setting, makes the folder,
// checks the game build and, for "ZYQ 3.0.1", observes the game function through which game
// calls run on a game thread.
void dbgcon_init(void);
// Once per frame n: runs "cmd.txt" (at most every 200 ms). 1 when a "shot" command asked for a
// screenshot, whose path is then in shot (len bytes); the caller writes the picture.
int dbgcon_frame(uint64_t n, char *shot, size_t len);
// From the input path: 1 while a "hold" command's time runs, with its button text in buttons
// (len bytes), for the caller to press those buttons; else 0.
int dbgcon_hold(char *buttons, size_t len);
