// The permission to capture the cursor: a game screen forbids and allows it, and the open overlay
// menu keeps it forbidden whatever the game screens say.
//
// The menu's state lives for the process, so the case runs in a child.
#include <gtest/gtest.h>

#include "core/input_cursor.h"
#include "core/menu.h"
#include "tests/support/child_checks.h"
#include "tests/support/settings.h"

TEST(InputCursor, TheOpenMenuKeepsTheCursorFreeWhateverAScreenAllows)
{
    expect_child_passed(run_case({}, [] {
        EXPECT_EQ(input_cursor_allowed(), 1) << "allowed from the start";
        input_cursor_allow(0);
        EXPECT_EQ(input_cursor_allowed(), 0);
        input_cursor_allow(7);
        EXPECT_EQ(input_cursor_allowed(), 1);
        menu_toggle();
        EXPECT_EQ(input_cursor_allowed(), 0) << "the menu is open";
        input_cursor_allow(1);
        EXPECT_EQ(input_cursor_allowed(), 0) << "a screen's permission does not reach past it";
        menu_toggle();
        EXPECT_EQ(input_cursor_allowed(), 1) << "closed again";
    }));
}
