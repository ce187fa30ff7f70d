// The overlay texts: the text of each UiTextId in the menu language. This layer holds the English
// texts of the ids the overlay's rows and pages use; other languages read English.
#pragma once

#include "runtime/ui_text.h"

// The text of id in the menu language; "" for an id without a text and for UI_TEXT_NONE. Some
// texts are printf formats, as their ids' users say.
const char *menu_text(UiTextId id);
// The menu language: ZYQ_MENU_LANG when it names one ("en", "zh-Hans", "zh-Hant"), else the
// one that suits the user's interface language (Chinese in traditional characters for Taiwan,
// Hong Kong and Macau).
const char *menu_text_lang(void);
