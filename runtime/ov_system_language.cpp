// The language the game runs in, and the language codes the console's settings offer
// (nn::oe::GetDesiredLanguage, nn::settings). The host has no system settings: the language
// comes from ZYQ_LANG, else from the locale (ZYQ_LOCALE or the host user's). The game is never
// told a language whose texts the installed game files (ZYQ_GAME_LANGS) or a started mod do not
// carry, since it would not find its data tables; and English is reported as English (UK) when
// that text is there, because the game picks its baked-text pictures only under that code.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "core/cfg.h"
#include "core/mods.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/ov_system.h"
#include "runtime/ov_system_internal.h"
#include "runtime/platform/platform.h"

enum { CODE_SIZE = 8, LANGUAGES = 18, GAME_CODES = 12, TEXT_FOLDERS = 9, MOD_PATH_CAP = 2200 };

// The console's language codes, in the console's order.
static const char *const languages[LANGUAGES] = {
    "ja", "en-US", "fr",    "de",    "it",    "es",     "zh-CN",   "ko",      "nl",
    "pt", "ru",    "zh-TW", "en-GB", "fr-CA", "es-419", "zh-Hans", "zh-Hant", "pt-BR",
};

// The languages the game can run in, each with the folder of its data tables under "kmet/" in
// the game's RomFS and that folder's index.
typedef struct GameCode {
    const char *code;
    const char *folder;
    int index;
} GameCode;

static const GameCode game_codes[GAME_CODES] = {
    {"ja", "jp", 0},    {"en-US", "gb", 1}, {"fr", "fr", 2},    {"de", "ge", 3},
    {"it", "it", 4},    {"es", "sp", 5},    {"zh-CN", "cn", 6}, {"ko", "kr", 7},
    {"zh-TW", "tw", 8}, {"en-GB", "gb", 1}, {"fr-CA", "fr", 2}, {"es-419", "sp", 5},
};

// Per folder index: 0 not looked at yet, 1 no started mod brings the folder, 2 one does. Threads
// that race to the first look only repeat it.
enum { MOD_UNCHECKED = 0, MOD_LACKS = 1, MOD_BRINGS = 2 };
static uint8_t mod_has_text[TEXT_FOLDERS];

// Once-per-run log flags, and the candidate the last missing-text line named (under notes_lock).
static uint8_t english_noted, lang_key_noted;
static PlatMutex notes_lock;
static char last_missing[CODE_SIZE];

static const GameCode *game_code_entry(const char *code)
{
    for (const GameCode &g : game_codes)
        if (!strcmp(g.code, code))
            return &g;
    return NULL;
}

// The canonical game code of a code or alias ("zh-Hans" for "zh-CN", "zh-Hant" for "zh-TW"), or
// NULL.
static const char *game_code(const char *code)
{
    if (!strcmp(code, "zh-Hans"))
        code = "zh-CN";
    else if (!strcmp(code, "zh-Hant"))
        code = "zh-TW";
    const GameCode *g = game_code_entry(code);
    return g ? g->code : NULL;
}

// --- the game files' languages -----------------------------------------------------------------

// Walks the blank- and comma-separated tokens of list; stops when fn answers nonzero and returns
// that answer, else 0.
template <typename F>
static int list_walk(const char *list, F fn)
{
    const char *p = list;
    for (;;) {
        p += strspn(p, " ,");
        if (!*p)
            return 0;
        size_t n = strcspn(p, " ,");
        if (int answer = fn(p, n))
            return answer;
        p += n;
    }
}

static int list_has(const char *list, const char *code)
{
    size_t len = strlen(code);
    return list_walk(list, [&](const char *token, size_t n) {
        return (int)(n == len && !memcmp(token, code, n));
    });
}

static int mod_brings_folder(const char *code, const GameCode *g)
{
    mods_scan();
    for (int i = 0; i < mods_count(); i++) {
        const ModInfo *m = mods_at(i);
        if (!m || !m->romfs[0] || !mods_started(i))
            continue;
        char path[MOD_PATH_CAP];
        int n = snprintf(path, sizeof path, "%s/kmet/%s", m->romfs, g->folder);
        if (n < 0 || (size_t)n >= sizeof path || !plat_dir_exists(path))
            continue;
        rt_log("oe: an enabled mod brings the game's %s text (kmet/%s)", code, g->folder);
        return 1;
    }
    return 0;
}

// A started mod counts only for a game code itself, not for an alias; looked at once per folder.
static int mod_has_language(const char *code)
{
    const GameCode *g = game_code_entry(code);
    if (!g)
        return 0;
    uint8_t *cache = &mod_has_text[g->index];
    uint8_t known = __atomic_load_n(cache, __ATOMIC_RELAXED);
    if (known == MOD_UNCHECKED) {
        known = mod_brings_folder(code, g) ? MOD_BRINGS : MOD_LACKS;
        __atomic_store_n(cache, known, __ATOMIC_RELAXED);
    }
    return known == MOD_BRINGS;
}

int ov_language_shipped(const char *code)
{
    const char *list = cfg_get("ZYQ_GAME_LANGS");
    if (!list)
        return 1;
    return mod_has_language(code) || list_has(list, code);
}

// English (US), else the first game code or alias of the list, else English (US) anyway.
static const char *shipped_fallback(void)
{
    if (ov_language_shipped("en-US"))
        return "en-US";
    const char *found = NULL;
    if (const char *list = cfg_get("ZYQ_GAME_LANGS"))
        list_walk(list, [&](const char *token, size_t n) {
            char code[CODE_SIZE];
            if (n < 1 || n >= sizeof code)
                return 0;
            memcpy(code, token, n);
            code[n] = 0;
            found = game_code(code);
            return (int)(found != NULL);
        });
    return found ? found : "en-US";
}

// English (UK) in place of English (US) whenever its texts are there.
static const char *english_as_gb(const char *code)
{
    if (strcmp(code, "en-US") || !ov_language_shipped("en-GB"))
        return code;
    if (!__atomic_exchange_n(&english_noted, 1, __ATOMIC_RELAXED))
        rt_log("oe: English runs as en-GB: its baked-text images (the D-pad help pages, the "
               "title logo) ship as the \"us\" set, which the game asks for under English (UK)");
    return "en-GB";
}

// --- the locale --------------------------------------------------------------------------------

typedef struct LocaleParts {
    char language[CODE_SIZE]; // lower case, empty when the first subtag is not 1 to 7 long
    char region[4];           // "ES", "419"; empty when none
    char script[5];           // "Hant"; empty when none
} LocaleParts;

static void subtag_copy(char *out, const char *p, size_t n, int (*convert)(int))
{
    for (size_t i = 0; i < n; i++)
        out[i] = (char)convert((unsigned char)p[i]);
    out[n] = 0;
}

static int keep_case(int c)
{
    return c;
}

static void locale_subtag(LocaleParts *l, const char *p, size_t n)
{
    if (n == 3 && isdigit((unsigned char)p[0]))
        subtag_copy(l->region, p, n, keep_case);
    else if (n == 2 && isalpha((unsigned char)p[0]) && isalpha((unsigned char)p[1]))
        subtag_copy(l->region, p, n, toupper);
    else if (n == 4 && !l->script[0]) {
        subtag_copy(l->script, p, n, tolower);
        l->script[0] = (char)toupper((unsigned char)l->script[0]);
    }
}

static LocaleParts locale_parts(const char *tag)
{
    LocaleParts l = {};
    size_t n = strcspn(tag, "-_");
    if (n >= 1 && n < sizeof l.language)
        subtag_copy(l.language, tag, n, tolower);
    for (const char *p = tag + n; *p;) {
        p += strspn(p, "-_");
        size_t len = strcspn(p, "-_");
        locale_subtag(&l, p, len);
        p += len;
    }
    return l;
}

static int region_is(const LocaleParts *l, std::initializer_list<const char *> regions)
{
    for (const char *r : regions)
        if (!strcmp(l->region, r))
            return 1;
    return 0;
}

static const char *locale_language(const char *tag)
{
    LocaleParts l = locale_parts(tag);
    const char *lang = l.language;
    for (const char *same : {"ja", "de", "it", "ko"})
        if (!strcmp(lang, same))
            return same;
    if (!strcmp(lang, "fr"))
        return region_is(&l, {"CA"}) ? "fr-CA" : "fr";
    if (!strcmp(lang, "es"))
        return !l.region[0] || region_is(&l, {"ES"}) ? "es" : "es-419";
    if (!strcmp(lang, "zh"))
        return !strcmp(l.script, "Hant") || region_is(&l, {"TW", "HK", "MO"}) ? "zh-TW" : "zh-CN";
    if (!strcmp(lang, "en"))
        return region_is(&l, {"GB", "IE", "AU", "NZ"}) ? "en-GB" : "en-US";
    return "en-US";
}

static const char *user_locale(void)
{
    if (const char *tag = cfg_get("ZYQ_LOCALE"))
        return tag;
    const char *host = plat_user_locale();
    return host[0] ? host : "en-US";
}

// --- the choice --------------------------------------------------------------------------------

static const char *unknown_lang_key(const char *key)
{
    const char *result = english_as_gb(shipped_fallback());
    if (!__atomic_exchange_n(&lang_key_noted, 1, __ATOMIC_RELAXED))
        rt_log("oe: ZYQ_LANG '%s' is not a language the game has; the game runs in %s", key,
               result);
    return result;
}

static const char *missing_text(const char *candidate)
{
    const char *result = english_as_gb(shipped_fallback());
    plat_mutex_lock(&notes_lock);
    if (strcmp(last_missing, candidate)) {
        snprintf(last_missing, sizeof last_missing, "%s", candidate);
        rt_log("oe: the game files have no %s text (ZYQ_GAME_LANGS %s); the game runs in %s",
               candidate, cfg_get("ZYQ_GAME_LANGS"), result);
    }
    plat_mutex_unlock(&notes_lock);
    return result;
}

// Worked out again on every call, so a changed key counts at the game's next query.
const char *ov_language(void)
{
    const char *candidate;
    if (const char *key = cfg_get("ZYQ_LANG")) {
        candidate = game_code(key);
        if (!candidate)
            return unknown_lang_key(key);
    } else
        candidate = locale_language(user_locale());
    if (!ov_language_shipped(candidate))
        return missing_text(candidate);
    return english_as_gb(candidate);
}

int ov_offered_languages(char out[][CODE_SIZE], int max)
{
    int n = 0;
    for (const char *code : languages) {
        const char *canonical = game_code(code);
        if (!canonical || strcmp(canonical, code))
            continue;
        if (out) {
            if (n >= max)
                break;
            strncpy(out[n], code, CODE_SIZE);
        }
        n++;
    }
    return n;
}

// --- overrides ---------------------------------------------------------------------------------

// A console LanguageCode: the text's bytes, zero-padded to 8, little-endian in the register.
static void ov_desired_language(Cpu *cpu)
{
    char code[CODE_SIZE] = {};
    strncpy(code, ov_language(), sizeof code - 1);
    memcpy(&cpu->x[0], code, sizeof code);
}

static void ov_language_count(Cpu *cpu)
{
    cpu->x[0] = (uint64_t)ov_offered_languages(NULL, 0);
}

// The same codes whatever ZYQ_GAME_LANGS says: they are what the console knows.
static void ov_language_codes(Cpu *cpu)
{
    char(*out)[CODE_SIZE] = (char(*)[CODE_SIZE])(uintptr_t)cpu->x[0];
    int capacity = (int32_t)cpu->x[1];
    cpu->x[0] = out ? (uint64_t)ov_offered_languages(out, capacity) : 0;
}

RT_OVERRIDE_TABLE(ov_language_records) = {
    {"_ZN2nn2oe18GetDesiredLanguageEv", ov_desired_language, 0},
    {"_ZN2nn8settings29GetAvailableLanguageCodeCountEv", ov_language_count, 0},
    {"_ZN2nn8settings25GetAvailableLanguageCodesEPNS0_12LanguageCodeEi", ov_language_codes, 0},
};
