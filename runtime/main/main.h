// What the pieces of the program entry (runtime/main) share: the options, the mode table and the
// folders of a run. Only the entry's own files include this.
#pragma once

#include "runtime/host.h"

typedef struct Options {
    const char *mode;   // the mode option, or NULL for a game run
    const char *replay; // the capture folder of --replay
} Options;

// --- options (runtime/main/options.cpp) --------------------------------------------------------

// The program name the usage line shows (argv[0]); "zyq" until it is set.
void options_program_name(const char *argv0);
// Prints the usage line to standard error and answers 2, the status of a usage error.
int options_usage(void);
// Reads argv[1] on into config (folders, run length, screenshot) and o (the mode); 1 when the
// arguments are well formed.
int options_parse(int argc, char **argv, RtConfig *config, Options *o);

// --- modes (runtime/main/modes.cpp) ------------------------------------------------------------

// Runs the game until it ends, then ends the process with status 0 by the exit road (runtime/gfx.h
// gfx_exit_saved), which finishes a save commit the game started.
int modes_boot_game(void);
// Runs the mode o names and answers its exit status; 2 with the usage line for an option that is
// no mode.
int modes_run(const Options *o);

// --- folders (runtime/main/folders.cpp) --------------------------------------------------------

// Fills the folders from ZYQ_EXEFS, ZYQ_ROMFS, ZYQ_PROFILE_DIR and the portable layout beside
// the executable; they stay the runtime core's defaults when the executable's folder is unknown.
void folders_portable(RtConfig *config);
// Chooses the profile folder of a game run when neither the command line nor the settings name
// one; ends the process when neither candidate can be taken safely.
void folders_profile_fallback(RtConfig *config);
