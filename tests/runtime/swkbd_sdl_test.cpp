// The software keyboard's text entry on this host: the proposed text taken as entered, bounded
// by the caller's room and by the request's own field, the empty text, and the cancel setting.
//
// Each case runs in a child with its own settings; the setting is read at every request.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/swkbd.h"
#include "tests/support/child_checks.h"
#include "tests/support/settings.h"

// Each case runs text_entry_run in a child process and checks the result code, the count of UTF-16
// units and the output buffer, prefilled with 0xEEEE so that an untouched unit shows. The
// expectations inside the child reach the test through expect_child_passed, and two of the tests
// also search the child's error output for the notice. request() zeroes the whole struct before
// the copy, so a text shorter than its field is followed by zeros; the text must fit req.initial.
static SwkbdRequest request(const std::u16string &initial, int game_initial)
{
    SwkbdRequest req = {};
    memcpy(req.initial, initial.data(), initial.size() * sizeof(char16_t));
    req.game_initial = game_initial;
    return req;
}

static const char GAMES[] = "[host] swkbd: no text entry window on this host yet: the game's name "
                            "is taken\n";
static const char DEFAULT[] = "[host] swkbd: no text entry window on this host yet: the default "
                              "name is taken\n";

TEST(SwkbdSdl, TheProposedTextIsTakenAsEntered)
{
    // The bound counts UTF-16 units, not characters: the emoji is a surrogate pair, so a cap of 3
    // after two characters keeps just its high half, 0xD83D. An empty outcome, from an empty text
    // or a cap of 0, gives result 0, yet the notice is still expected.
    const struct {
        std::u16string initial;
        int game_initial;
        size_t cap;
        std::u16string text;
        int result;
        const char *logged;
    } cases[] = {
        {u"Zelda", 1, 64, u"Zelda", 1, GAMES},
        {u"Epona", 0, 64, u"Epona", 1, DEFAULT},
        {u"ABCDEFGHIJKL", 1, 9, u"ABCDEFGHI", 1, GAMES},
        {u"\u5c0f\u9a6c\U0001F434", 0, 3, u"\u5c0f\u9a6c\xD83D", 1, DEFAULT},
        {u"", 1, 64, u"", 0, GAMES},
        {u"Zelda", 1, 0, u"", 0, GAMES},
    };
    for (const auto &c : cases) {
        ChildResult r = run_case({}, [&] {
            SwkbdRequest req = request(c.initial, c.game_initial);
            // One unit more than the cap, so that out[n] can be read even when the text fills the
            // whole room.
            std::vector<uint16_t> out(c.cap + 1, 0xEEEE);
            size_t n = 999;
            EXPECT_EQ(text_entry_run(&req, out.data(), c.cap, &n), c.result);
            ASSERT_EQ(n, c.text.size());
            EXPECT_EQ(memcmp(out.data(), c.text.data(), n * 2), 0);
            EXPECT_EQ(out[n], 0xEEEE) << "not zero-terminated, nothing past the text";
        });
        expect_child_passed(r);
        EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
    }
}

TEST(SwkbdSdl, AnInitialTextWithoutItsZeroEndsAtTheEndOfItsField)
{
    // The field is filled to its last unit with no zero, and the 2000 units of room exceed it, so
    // the field's own length has to stop the copy.
    expect_child_passed(run_case({}, [] {
        SwkbdRequest req = {};
        for (uint16_t &u : req.initial)
            u = 'x';
        req.game_initial = 1;
        std::vector<uint16_t> out(2000, 0xEEEE);
        size_t n = 0;
        EXPECT_EQ(text_entry_run(&req, out.data(), out.size(), &n), 1);
        EXPECT_EQ(n, (size_t)SWKBD_INITIAL_UNITS);
        EXPECT_EQ(out[SWKBD_INITIAL_UNITS - 1], 'x');
        EXPECT_EQ(out[SWKBD_INITIAL_UNITS], 0xEEEE) << "nothing read past the field";
    }));
}

TEST(SwkbdSdl, OnlyTheCancelSettingCancels)
{
    ChildResult r = run_case({{"ZYQ_SWKBD_TEST", "cancel"}}, [] {
        SwkbdRequest req = request(u"Zelda", 1);
        // The initializer sets the first unit alone and zeroes the rest, which is why just out[0]
        // is checked after the cancel.
        uint16_t out[8] = {0xEEEE};
        size_t n = 999;
        EXPECT_EQ(text_entry_run(&req, out, 8, &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(out[0], 0xEEEE);
        // The value must match exactly: another case or a trailing space still takes the text.
        for (const char *other : {"ok", "Cancel", "cancel "}) {
            cfg_set("ZYQ_SWKBD_TEST", other);
            EXPECT_EQ(text_entry_run(&req, out, 8, &n), 1) << other;
            EXPECT_EQ(n, 5u);
        }
        cfg_set("ZYQ_SWKBD_TEST", "cancel");
        EXPECT_EQ(text_entry_run(&req, out, 8, &n), 0) << "read at every request";
    });
    expect_child_passed(r);
    // The second search starts one past the first hit, so the notice must appear at least twice in
    // one process.
    size_t first = r.err.find(GAMES);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(r.err.find(GAMES, first + 1), std::string::npos);
}
