// Button-prompt rewriting: redraws the prompt pictures of seven of the game's menu layout files so
// that each prompt shows what performs that button's action under the bindings in force, and
// writes the changed files into an output folder. Keyboard prompts are painted from a key-icon
// bank ("keys/keys.bin") in the game's prompt colours; pad prompts are rebuilt from controller
// picture kits by copying encoded blocks.
//
// The prompts module calls both; calls must not overlap (the module keeps state between steps).
#pragma once

// Redraws the layouts read from "<prompts_dir>/keys/" for the live keyboard bindings into
// out_dir. Nonzero only when all seven files were written; 0 when the bindings show the default
// keys (nothing is touched) or anything failed (rows written before stay).
int prompts_keys_draw(const char *prompts_dir, const char *out_dir);
// Redraws the layouts of the controller kit "<prompts_dir>/<kit>" for the live pad bindings of
// pad layout `layout` (PAD_LAYOUT_NINTENDO edits the kit's "<kit>_nintendo" companion, which
// holds its pictures as they are for that layout). Nonzero only when all seven were written.
int prompts_pad_draw(const char *prompts_dir, const char *kit, int layout, const char *out_dir);
