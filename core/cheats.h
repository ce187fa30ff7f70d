// The cheats store as the overlay's cheats tab uses it: the built-in cheats and the entries of
// the installed mods' cheat files, each with its on/off state. This layer finds no cheats of
// its own: tests list the ones they need.
#pragma once

#include <stdint.h>

#include "runtime/ui_text.h"

typedef struct CheatBuiltin {
    UiTextId name;
    UiTextId desc;
    const char *key; // the overlay row's key
} CheatBuiltin;

typedef enum CheatKind {
    CHEAT_HEADING,     // a heading line of the file
    CHEAT_CODE,        // applied while on
    CHEAT_KEY,         // applied while a button combination is held
    CHEAT_DATA,        // changes game data while on
    CHEAT_MASTER,      // runs before the file's other cheats
    CHEAT_RESTORE,     // undoes the file's other cheats
    CHEAT_UNBUILT,     // waits for the mods' code to be built
    CHEAT_UNSUPPORTED, // uses what the cheat engine cannot run (the note says what)
} CheatKind;

// One entry of a cheat file; the entries of one mod follow each other.
typedef struct CheatInfo {
    const char *name;
    const char *mod;
    const char *note;
    CheatKind kind;
    uint32_t buttons; // a key-activated cheat's combination: console button bits
    char key[24];     // the overlay row's key
} CheatInfo;

int cheats_builtin_count(void);
// NULL outside 0..count-1.
const CheatBuiltin *cheats_builtin(int i);
int cheats_builtin_on(int i);
void cheats_builtin_set(int i, int on);

int cheats_count(void);
// NULL outside 0..count-1.
const CheatInfo *cheats_info(int i);
int cheats_on(int i);
void cheats_set(int i, int on);

// The combination as text ("ZL+A") in out (n bytes); returns out.
const char *cheats_buttons(uint32_t buttons, char *out, int n);
// The name of the cheat file that the running game build reads; "" when unknown.
const char *cheats_file(void);

// Stand-in switches until the store is linked: lists one more built-in cheat or file entry (the
// records are copied, their texts must outlive the store), and names the cheat file.
void cheats_test_builtin(const CheatBuiltin *cheat);
void cheats_test_add(const CheatInfo *cheat);
void cheats_test_file(const char *name);
