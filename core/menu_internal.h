// What the menu core's input and test-shot layer (core/menu.cpp) hands to its drawing
// (core/menu_overlay.cpp), on the drawing thread.
#pragma once

// The performance overlay's mode: "off", "fps" or "full" (one of the same three pointers).
const char *menu_perf_mode(void);
// Drops the waiting input, for frames in which the menu does not draw.
void menu_input_drop(void);
// Hands over the test shot asked for, if any: *shot becomes its path.
void menu_test_shot_take(const char **shot);
