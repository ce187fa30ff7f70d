// What the system service overrides export to other units: the local user's identity, the
// operation mode, the focus and notification messages the window layer feeds the game, the
// language reported to the game, and the shared fonts' folder and format check.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The local user's 128-bit id (out[0] the first word, out[1] the second), loaded from
// "account.uid" in the profile folder, or made at random and kept there on first use. Any
// thread.
void account_uid(uint64_t out[2]);

// 1 when the run reports handheld operation to the game, 0 when docked (ZYQ_OPERATION_MODE);
// decided on the first call, then constant. Fatal for any other setting.
int ov_handheld(void);
// Records the window's input focus for the game; 1 when the focus state the game sees changed,
// and the caller then pushes the focus-changed message (OE_MESSAGE_FOCUS_CHANGED).
int oe_set_focus(int in_focus);
// Queues a notification message for the game; with 32 pending, the new one is dropped.
void oe_push_message(uint32_t message);

enum { OE_MESSAGE_FOCUS_CHANGED = 15 };

// The console language code reported to the game, chosen from ZYQ_LANG, ZYQ_LOCALE and the
// host locale among the languages the game files carry. A static text.
const char *ov_language(void);
// 1 when the game files (ZYQ_GAME_LANGS), or a mod started for this run, carry the language's
// texts.
int ov_language_shipped(const char *code);
// The console codes the game can run in, in console order: up to max written to out (when not
// NULL) as zero-padded 8-byte fields; returns the number written (without out, the number).
int ov_offered_languages(char out[][8], int max);

// The folder of the shared font files, written to buf (size bytes, cut to fit); returns buf.
char *ov_shared_font_dir(char *buf, size_t size);
// The font size of the len bytes at p when they form a valid BFTTF file, else 0.
uint64_t ov_bfttf_size(const uint8_t *p, uint64_t len);
