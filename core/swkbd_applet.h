// The keyboard applet's view of the game's keyboard argument (ShowKeyboardArg): the byte offsets
// that the SDK's argument functions write and the applet reads.
#pragma once

#include <stdint.h>

enum : uint32_t {
    SWKBD_ARG_TYPE = 0,
    SWKBD_ARG_DISABLED = 28,
    SWKBD_ARG_HEADER = 36,
    SWKBD_ARG_GUIDE = 424,
    SWKBD_ARG_MAX_LEN = 940,
    SWKBD_ARG_MIN_LEN = 944,
    SWKBD_ARG_UTF8 = 957,
    SWKBD_ARG_INIT_OFFSET = 960, // where in the work buffer the initial text starts
    SWKBD_ARG_INIT_LEN = 964,    // its length in UTF-16 units
    SWKBD_TYPE_NUMBER = 1,       // keyboard type of the number pad
};

// The offset of the work buffer's address (its size follows 8 bytes later) and the argument's
// size: the argument grew by 72 bytes after game version 142.
uint32_t swkbd_arg_work_offset(void);
uint32_t swkbd_arg_size(void);
