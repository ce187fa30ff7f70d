// The overlay texts: the text of each UiTextId in the menu language. This layer holds the English
// texts of the ids the overlay's rows and pages use, a plain placeholder ("Text 37") for each
// other menu id, and the keyboard applet's rows in the console's languages; everything else
// reads English in every language.
#pragma once

#include "runtime/ui_text.h"

// The text of id in the menu language; "" for an id without a text and for UI_TEXT_NONE. Some
// texts are printf formats, as their ids' users say.
const char *menu_text(UiTextId id);
// The menu language: ZYQ_MENU_LANG when it names one ("en", "zh-Hans", "zh-Hant"), else the
// one that suits the user's interface language (Chinese in traditional characters for Taiwan,
// Hong Kong and Macau).
const char *menu_text_lang(void);

// The text of id in the language lang ("en", "zh-Hans", "ja", ...): its own row, else English;
// "" outside the catalog. The same text object for the same text, whatever the language.
const char *ui_text_in(const char *lang, UiTextId id);
// Whether lang has a row of its own for id (English has one for every id of the catalog).
bool ui_text_defined(const char *lang, UiTextId id);
// The texts' language for a console language code ("zh-CN" gives "zh-Hans", "en-GB" "en"),
// "en" for a language the texts do not have.
const char *ui_text_lang(const char *code);
