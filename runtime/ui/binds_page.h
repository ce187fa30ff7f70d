// The settings overlay's controls page: the 24 actions of the binding map with their first and
// second key and their pad button. The player rebinds a cell by pressing the new key or button
// in a capture dialog, clears a cell, or resets every binding. Edits are made on a copy of the
// live map and stored as the actions' binding lines (ZYQ_BIND_ and the action's name); the live
// map follows the settings.
//
// The menu core draws the page frame (opt_begin, opt_end) and calls binds_rows inside it and
// binds_after_page after it, on the overlay's drawing thread.
#pragma once

// The page's rows.
void binds_rows(float scale);
// After the page: applies a reset asked for, and runs the capture dialog.
void binds_after_page(void);
// True while a capture runs.
bool binds_modal(void);
