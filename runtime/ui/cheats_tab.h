// The settings overlay's cheats tab: the built-in cheats and the cheats of the installed mods'
// cheat files, each as an on/off row, the reasons why some cannot be used yet, and a button
// that opens the mods folder in the desktop's file manager. The cheats, their files and their
// states belong to the cheats store; the tab only shows and flips them.
//
// The menu core calls tab_cheats on the overlay's drawing thread.
#pragma once

// The whole tab, as one page of rows.
void tab_cheats(float scale);
// The paragraph about mods' code and cheats that are not built yet, when there are any.
void rows_unbuilt(void);
