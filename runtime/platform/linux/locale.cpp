// The user's language and locale as tags ("ja-JP"), from the environment.
#include "runtime/platform/platform.h"

#include <stdlib.h>
#include <string.h>

enum : size_t { TAG_CAP = 32 };

typedef struct LocaleTag {
    const char *vars[3]; // looked up in order; the last one counts even when empty
    char tag[TAG_CAP];   // empty until a lookup gave a tag
    PlatMutex lock;
} LocaleTag;

static LocaleTag ui_language = {{"LC_ALL", "LC_MESSAGES", "LANG"}, {}, {}};
static LocaleTag user_locale = {{"LC_ALL", "LC_TIME", "LANG"}, {}, {}};

static const char *locale_value(const LocaleTag *t)
{
    const char *v = NULL;
    for (const char *var : t->vars) {
        v = getenv(var);
        if (v && v[0])
            break;
    }
    return v;
}

static bool locale_is_neutral(const char *v)
{
    return !strcmp(v, "C") || !strncmp(v, "C.", 2) || !strcmp(v, "POSIX");
}

// The value up to its code set or modifier, with '_' turned into '-'.
static void locale_tag(const char *v, char *tag)
{
    size_t n = 0;
    for (; v[n] && v[n] != '.' && v[n] != '@' && n < TAG_CAP - 1; n++)
        tag[n] = v[n] == '_' ? '-' : v[n];
    tag[n] = 0;
}

// An empty answer is not kept, so the environment is looked at again on the next call.
static const char *locale_cached(LocaleTag *t)
{
    plat_mutex_lock(&t->lock);
    if (!t->tag[0]) {
        const char *v = locale_value(t);
        if (v && !locale_is_neutral(v))
            locale_tag(v, t->tag);
    }
    plat_mutex_unlock(&t->lock);
    return t->tag;
}

const char *plat_ui_language(void)
{
    return locale_cached(&ui_language);
}

const char *plat_user_locale(void)
{
    return locale_cached(&user_locale);
}
