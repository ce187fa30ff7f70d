// The software keyboard's host side: the keyboard applet (outside this program's units) turns
// the game's keyboard arguments into a request and asks the host for the text.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { SWKBD_PROMPT_UNITS = 257, SWKBD_INITIAL_UNITS = 501 };

typedef struct SwkbdRequest {
    uint16_t prompt[SWKBD_PROMPT_UNITS];   // header text, UTF-16, zero-terminated
    uint16_t initial[SWKBD_INITIAL_UNITS]; // initial text, UTF-16, zero-terminated
    int game_initial; // nonzero when the initial text came from the game, 0 for the default
    int max_len;
    int min_len;
    int password;
    int numeric;
    uint32_t disabled; // keys the game disabled
} SwkbdRequest;

// Asks for a text: 1 when one was entered, 0 when cancelled or empty. The text (not
// zero-terminated) goes to out, at most cap units, and its length in UTF-16 units to *n.
int text_entry_run(const SwkbdRequest *req, uint16_t *out, size_t cap, size_t *n);
