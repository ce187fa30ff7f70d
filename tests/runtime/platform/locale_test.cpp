// The user's language and locale tags from the environment.
#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "tests/support/child.h"

// Checks how the language and locale tags are picked from the environment, LC_ALL first and LANG
// last. Each case runs in a child process that first clears these four variables, so the tester's
// own settings do not leak in and an answer kept by one case cannot reach the next.
static const char *const LOCALE_VARS[] = {"LC_ALL", "LC_MESSAGES", "LC_TIME", "LANG"};

// The tags as "language|locale", looked up in a fresh process with only vars set: the answers are
// kept once they are found.
static std::string tags_with(const std::vector<std::pair<const char *, const char *>> &vars)
{
    ChildResult r = run_in_child([&] {
        for (const char *v : LOCALE_VARS)
            unsetenv(v);
        for (const auto &[name, value] : vars)
            setenv(name, value, 1);
        printf("%s|%s", plat_ui_language(), plat_user_locale());
        fflush(stdout);
    });
    return r.out;
}

TEST(PlatLocale, TagsComeFromTheFirstVariableThatIsSet)
{
    // An empty variable counts as unset, but C or POSIX ends the search with an empty tag, so
    // LC_ALL=C hides LANG. The encoding or @ part is dropped, underscores become hyphens, and a
    // tag is cut at 31 characters.
    const struct {
        std::vector<std::pair<const char *, const char *>> vars;
        const char *want;
    } cases[] = {
        {{{"LANG", "ja_JP.UTF-8"}}, "ja-JP|ja-JP"},
        {{{"LC_ALL", "C"}, {"LANG", "ja_JP.UTF-8"}}, "|"},
        {{{"LANG", "C.UTF-8"}}, "|"},
        {{{"LANG", "POSIX"}}, "|"},
        {{}, "|"},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "de_DE@euro"}, {"LANG", "en_US.UTF-8"}}, "de-DE|en-US"},
        {{{"LC_TIME", "fr_CA.ISO-8859-1"}, {"LANG", "en_GB"}}, "en-GB|fr-CA"},
        {{{"LC_MESSAGES", ""}, {"LANG", ""}}, "|"},
        {{{"LANG", "zh_Hant_TW_and_a_much_longer_tail_than_fits"}},
         "zh-Hant-TW-and-a-much-longer-ta|zh-Hant-TW-and-a-much-longer-ta"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tags_with(c.vars), c.want) << c.want;
}

// An empty answer is looked up again, so ko-KR is found; once found it stays, although LANG then
// changes to ja_JP.
TEST(PlatLocale, OnlyATagThatWasFoundIsKept)
{
    ChildResult r = run_in_child([] {
        for (const char *v : LOCALE_VARS)
            unsetenv(v);
        std::string seen = plat_ui_language();
        setenv("LANG", "ko_KR.UTF-8", 1);
        seen += std::string("|") + plat_ui_language();
        setenv("LANG", "ja_JP.UTF-8", 1);
        seen += std::string("|") + plat_ui_language();
        printf("%s", seen.c_str());
        fflush(stdout);
    });
    EXPECT_EQ(r.out, "|ko-KR|ko-KR");
}
