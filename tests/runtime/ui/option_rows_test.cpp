// The overlay's option rows on a Dear ImGui context without a window, driven by injected keys,
// pad buttons and mouse events: keyboard and pad navigation, what each kind of row shows and
// writes, the description pane, focus requests, disabled rows, the binding rows, the settings
// file written 400 ms after the last change on a fixed kernel clock, and the Chinese wrap.
//
// The rows keep their state for the process, and each case needs settings of its own, so every
// case runs in a child.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include <functional>
#include <string>
#include <vector>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/ui_text.h"
#include "runtime/ui/option_rows.h"
#include "tests/support/child_checks.h"
#include "tests/support/imgui_frames.h"
#include "tests/support/temp_dir.h"

// The names of this file, apart from those of the other test files of its batch.
namespace option_rows_test
{

using Page = std::function<void()>;

// Packed as ImGui packs colours, with alpha in the top byte, then blue, green and red: ACCENT is
// red 5a, green dc, blue f5. The cases compare these with the colours of drawn text, so they must
// change together with the colours the rows use.
static const uint32_t ACCENT = 0xfff5dc5a, LABEL = 0xfffaf2e6, DISABLED = 0xff7a7064;
static const uint32_t VALUE_DEFAULT = 0xffded4c3, VALUE_CHANGED = 0xffffffff;
static const uint32_t NOTE = 0xff64aadc, QUIET = 0xffaa9e8c, STATUS_OFF = 0xff5a96c8;
// The mouse case measures its click offsets in this unit, so they depend on the rows being drawn
// at this size.
static const float FONT = 13; // the default font's size

TEST(OptionRows, KeyboardNavigationStepsAndActivates)
{
    expect_child_passed(run_case({{"ZYQ_SHARPNESS", "0"}}, [] {
        ImGuiFrames f;
        static const UiTextId names[] = {UI_PAD_SOUTH, UI_PAD_EAST, UI_PAD_WEST};
        std::vector<std::string> changed;
        // The page is run again for every frame, and a row returns true in the frame in which it
        // changed its setting. The list therefore holds one entry per change, in the order the
        // changes were made.
        Page page = [&] {
            opt_begin("##display", 1);
            if (opt_toggle("ZYQ_FULLSCREEN", UI_BIND_A, UI_BIND_DESC_A, false, NULL))
                changed.push_back("fullscreen");
            if (opt_choice("ZYQ_VK_PRESENT", UI_BIND_B, names, 3, UI_BIND_DESC_B, NULL))
                changed.push_back("present");
            if (opt_slider("ZYQ_SHARPNESS", UI_BIND_X, 0, 100, UI_BIND_DESC_X, 1, "%.0f", NULL,
                           NULL))
                changed.push_back(cfg_value("ZYQ_SHARPNESS"));
            opt_end();
        };
        opt_focus_first();
        f.frame(page);
        f.frame(page);
        EXPECT_EQ(pane_text(f), "The console's A button.") << "the first row took the focus";
        EXPECT_TRUE(f.drew_colour(ACCENT)) << "its highlight";

        f.tap(ImGuiKey_DownArrow, page);
        EXPECT_EQ(pane_text(f), "The console's B button.");
        // The names run parallel to the setting's values: one step from index 0 to index 1 stores
        // "fifo" and shows names[1], "East".
        f.tap(ImGuiKey_RightArrow, page);
        EXPECT_STREQ(cfg_value("ZYQ_VK_PRESENT"), "fifo");
        ASSERT_NE(f.find("East"), nullptr);
        EXPECT_EQ(f.find("East")->colour, VALUE_CHANGED);
        EXPECT_EQ(pane_text(f), "The console's B button.") << "the step did not move the focus";
        // The first tap goes back from fifo to mailbox; the second has nowhere to go and must
        // leave the value alone instead of wrapping to the far end.
        f.tap(ImGuiKey_GamepadDpadLeft, page);
        f.tap(ImGuiKey_GamepadDpadLeft, page);
        EXPECT_STREQ(cfg_value("ZYQ_VK_PRESENT"), "mailbox") << "steps stop at the first value";
        EXPECT_EQ(f.find("South")->colour, VALUE_DEFAULT);

        // Held right on a slider: single steps under the key repeat, ten steps after a second.
        f.tap(ImGuiKey_GamepadDpadDown, page);
        changed.clear();
        // The key goes down once and stays down while 1.5 seconds of frames run, so the steps
        // after the first come from the hold itself.
        f.key(ImGuiKey_RightArrow, true);
        f.frames_for(1.5f, page);
        f.key(ImGuiKey_RightArrow, false);
        f.frame(page);
        ASSERT_GE(changed.size(), 10u);
        // The setting starts at 0, so the first difference is the first step. A step may differ
        // from 1 and 10 only where it lands on 100, since the top cuts it short: from 95, a step
        // of ten adds just 5.
        int before = 0;
        for (size_t i = 0; i < changed.size(); i++) {
            int now = atoi(changed[i].c_str());
            int step = now - before;
            before = now;
            EXPECT_TRUE(step == 1 || step == 10 || now == 100) << i << ": " << changed[i];
            if (i < 10) {
                EXPECT_EQ(step, 1) << i;
            }
        }
        EXPECT_EQ(changed.back(), "100");

        // Two rows up, from the slider past the choice to the toggle.
        f.tap(ImGuiKey_UpArrow, page);
        f.tap(ImGuiKey_UpArrow, page);
        changed.clear();
        f.tap(ImGuiKey_Enter, page);
        f.tap(ImGuiKey_Space, page);
        f.tap(ImGuiKey_GamepadFaceDown, page);
        EXPECT_EQ(changed, (std::vector<std::string>{"fullscreen", "fullscreen", "fullscreen"}))
            << "Enter, Space and the pad's activate button";
        // Three flips from off end at on; an even number would have ended where it began.
        EXPECT_STREQ(cfg_value("ZYQ_FULLSCREEN"), "1");
    }));
}

TEST(OptionRows, MovableRowsAndTheirKeys)
{
    expect_child_passed(run_case({}, [] {
        ImGuiFrames f;
        std::vector<int> codes;
        Page page = [&] {
            opt_begin("##mods", 1);
            // A text row returns 0 when nothing happened to it and otherwise the code of the
            // action, so idle frames add nothing to the list. The last argument makes the row
            // movable.
            if (int code = opt_text_row("mod_a", "Mod A", "On", NULL, "First mod", true))
                codes.push_back(code);
            opt_text_row("mod_b", "Mod B", "Off", NULL, "Second mod", true);
            opt_end();
        };
        opt_focus_first();
        f.frame(page);
        const struct {
            std::vector<ImGuiKey> held;
            ImGuiKey key;
            int code;
        } cases[] = {
            {{}, ImGuiKey_GamepadFaceUp, OPT_MOVE_UP},
            {{}, ImGuiKey_GamepadFaceLeft, OPT_MOVE_DOWN},
            {{ImGuiMod_Ctrl}, ImGuiKey_UpArrow, OPT_MOVE_UP},
            {{ImGuiMod_Ctrl}, ImGuiKey_DownArrow, OPT_MOVE_DOWN},
            {{}, ImGuiKey_GamepadDpadRight, OPT_STEP_RIGHT},
            {{}, ImGuiKey_LeftArrow, OPT_STEP_LEFT},
            {{}, ImGuiKey_Enter, OPT_ACTIVATED},
        };
        for (const auto &c : cases) {
            // Some of these keys can also move the focus, so every case asks for the row again.
            // The codes are cleared only after that frame, which leaves just those caused by the
            // tap.
            opt_focus_key("mod_a");
            f.frame(page);
            codes.clear();
            for (ImGuiKey k : c.held)
                f.key(k, true);
            f.tap(c.key, page);
            for (ImGuiKey k : c.held)
                f.key(k, false);
            // Lets ImGui take in the released modifier before the next case; a Ctrl still held
            // would change what the next key means.
            f.frame(page);
            // Comparing the whole list also catches a key that reports twice, or one that both
            // moves and steps the row.
            EXPECT_EQ(codes, std::vector<int>{c.code}) << ImGui::GetKeyName(c.key);
        }
    }));
}

TEST(OptionRows, MouseClicksActivateStepAndMove)
{
    expect_child_passed(run_case({}, [] {
        ImGuiFrames f;
        static const char *values[] = {"mailbox", "fifo", "immediate"};
        static const char *names[] = {"Mailbox", "FIFO", "Immediate"};
        std::vector<int> moves;
        bool changed = false;
        Page page = [&] {
            opt_begin("##mouse", 1);
            changed |= opt_choice_list("ZYQ_VK_PRESENT", UI_BIND_A, values, names, 3,
                                       UI_BIND_DESC_A, -1, NULL);
            if (int code = opt_text_row("mod", "Mod", "On", NULL, "A mod", true))
                moves.push_back(code);
            opt_end();
        };
        f.frame(page);
        const DrawnText *value = f.find("Mailbox");
        ASSERT_NE(value, nullptr);
        // The step arrows have no text to look up, so their places are worked out from the value:
        // 0.55 of the font size, about 7 pixels, beyond either end of it. Adding 4 to y brings the
        // click inside the line of text.
        float y = value->y + 4, left = value->x - 0.55f * FONT, right = value->right + 0.55f * FONT;
        f.click(right, y, page);
        EXPECT_STREQ(cfg_value("ZYQ_VK_PRESENT"), "fifo") << "the right arrow steps right";
        value = f.find("FIFO");
        ASSERT_NE(value, nullptr);
        // The value now reads "FIFO", which has another width than "Mailbox", so the arrow's place
        // is taken from the newly drawn text and not from the old one.
        f.click(value->x - 0.55f * FONT, y, page);
        EXPECT_STREQ(cfg_value("ZYQ_VK_PRESENT"), "mailbox") << "the left arrow steps left";
        // "Mailbox" is shown again, so the first measurement of its left end holds once more; 30
        // pixels further left is clear of the arrow.
        f.click(left - 30, y, page);
        EXPECT_STREQ(cfg_value("ZYQ_VK_PRESENT"), "fifo") << "elsewhere the click activates";
        EXPECT_TRUE(changed);

        // The movable row's arrow column is right of its value.
        const DrawnText *mod = f.find("Mod"), *on = f.find("On");
        ASSERT_TRUE(mod && on);
        // The column's middle is about 10 pixels right of the value, and the row's top about 3
        // pixels above its text. Half a font size below the top hits the upper arrow, one and a
        // half the lower one. The third click has the height of the second but lies 100 pixels to
        // the left, so only its place across the row turns it into an activation.
        float column = on->right + 0.76f * FONT, top = mod->y - 0.25f * FONT;
        f.click(column, top + 0.5f * FONT, page);
        f.click(column, top + 1.5f * FONT, page);
        f.click(column - 100, top + 1.5f * FONT, page);
        EXPECT_EQ(moves, (std::vector<int>{OPT_MOVE_UP, OPT_MOVE_DOWN, OPT_ACTIVATED}));
    }));
}

TEST(OptionRows, TheDescriptionPaneFollowsMouseAndFocus)
{
    expect_child_passed(run_case({}, [] {
        ImGuiFrames f;
        Page page = [&] {
            opt_begin("##desc", 1);
            opt_button("one", UI_BIND_A, UI_BIND_DESC_A, NULL);
            opt_button("two", UI_BIND_B, UI_BIND_DESC_B, NULL);
            opt_button("three", UI_BIND_X, UI_BIND_DESC_X, NULL);
            opt_end();
        };
        f.frame(page);
        EXPECT_EQ(pane_text(f), "The console's A button.")
            << "nothing hovered or focused: the first";
        // The request names the row by its id, not by its label. Two frames run before the pane is
        // read, so that the focus has settled.
        opt_focus_key("three");
        f.frame(page);
        f.frame(page);
        EXPECT_EQ(pane_text(f), "The console's X button.");
        const DrawnText *two = f.find("B");
        ASSERT_NE(two, nullptr);
        f.mouse_pos(100, two->y + 4);
        f.frame(page);
        EXPECT_EQ(pane_text(f), "The console's B button.") << "hovering wins over the focus";
        // A click hides the navigation cursor; away from the rows, the pane keeps what it showed.
        f.click(100, two->y + 4, page);
        // This point lies away from the rows, so no row is hovered; with the navigation cursor
        // hidden as well, nothing picks a description, and the pane must not fall back to the
        // first row.
        f.mouse_pos(1000, 600);
        f.frame(page);
        f.frame(page);
        EXPECT_EQ(pane_text(f), "The console's B button.");
    }));
}

TEST(OptionRows, FocusKeyScrollsTheRowIntoView)
{
    expect_child_passed(run_case({}, [] {
        // Forty rows cannot fit into 300 pixels, and a row out of view draws no text, so finding
        // its text or not shows where the page is scrolled to.
        ImGuiFrames f(800, 300);
        Page page = [&] {
            opt_begin("##long", 1);
            for (int i = 0; i < 40; i++) {
                char id[16], label[16];
                snprintf(id, sizeof id, "row%d", i);
                snprintf(label, sizeof label, "Row %d", i);
                // The label is also the description, so the pane names the row that has the focus.
                opt_text_row(id, label, "", NULL, label, false);
            }
            opt_end();
        };
        f.frame(page);
        EXPECT_EQ(f.find("Row 30"), nullptr) << "below the pane";
        opt_focus_key("row30");
        // Three frames, one more than for a row already in view, leave time for the scrolling as
        // well as for the focus.
        for (int i = 0; i < 3; i++)
            f.frame(page);
        EXPECT_NE(f.find("Row 30"), nullptr) << f.all_text();
        EXPECT_EQ(f.find("Row 0"), nullptr);
        // The pane is located from the width of the context, which has to be given here because it
        // is not the usual one.
        EXPECT_EQ(pane_text(f, 800), "Row 30");
        opt_focus_first();
        for (int i = 0; i < 3; i++)
            f.frame(page);
        EXPECT_NE(f.find("Row 0"), nullptr) << "back at the top";
        EXPECT_EQ(pane_text(f, 800), "Row 0");
    }));
}

TEST(OptionRows, TogglesShowDefaultsInversionAndTheEnvironment)
{
    expect_child_passed(run_case({}, [] {
        // Values handed to run_case leave a row adjustable, as the slider cases show. Only a real
        // environment variable locks a toggle, so it is set here, before the page is first drawn.
        setenv("ZYQ_FULLSCREEN", "1", 1);
        ImGuiFrames f;
        bool forced = false, fps = false;
        Page page = [&] {
            opt_begin("##toggles", 1);
            // With |= the row is called in every frame, even once the flag is true. Writing fps =
            // fps || opt_toggle(...) would stop drawing the row after its first change.
            fps |= opt_toggle("ZYQ_FPS60", UI_BIND_B, UI_BIND_DESC_B, true, NULL);
            forced |= opt_toggle("ZYQ_FULLSCREEN", UI_BIND_A, UI_BIND_DESC_A, false, NULL);
            opt_end();
        };
        f.frame(page);
        const DrawnText *label = f.find("A");
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->colour, DISABLED) << "forced by the environment: disabled";
        const DrawnText *status = f.find("Set by the environment variable");
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->colour, STATUS_OFF);
        f.click(100, label->y + 4, page);
        EXPECT_FALSE(forced);
        EXPECT_STREQ(cfg_value("ZYQ_FULLSCREEN"), "1");
        // The click changes nothing, but the pane still describes the disabled row and adds the
        // reason as a line of its own, with the name of the variable.
        EXPECT_EQ(pane_text(f),
                  "The console's A button.\nSet by the environment variable ZYQ_FULLSCREEN");

        // FPS60 defaults to on; inverted, it shows "Off" while on, with the default mark.
        const DrawnText *fps_value = f.find("Off");
        ASSERT_NE(fps_value, nullptr);
        EXPECT_EQ(fps_value->colour, VALUE_DEFAULT);
        ASSERT_NE(f.find("default"), nullptr);
        EXPECT_EQ(f.find("default")->colour, QUIET);
        f.click(100, f.find("B")->y + 4, page);
        EXPECT_TRUE(fps);
        // The setting went from on to off and is stored as "0", while the inverted row now reads
        // "On".
        EXPECT_STREQ(cfg_get("ZYQ_FPS60"), "0");
        ASSERT_NE(f.find("On"), nullptr);
        EXPECT_EQ(f.find("On")->colour, VALUE_CHANGED);
        EXPECT_EQ(f.find("default"), nullptr) << "no mark once changed";
    }));
}

TEST(OptionRows, DisabledRowsCarryTheirNote)
{
    expect_child_passed(run_case({}, [] {
        ImGuiFrames f;
        int clicks = 0;
        bool plain = false;
        Page page = [&] {
            opt_begin("##disabled", 1);
            // Called inside the page, right before the row it is meant for, and so repeated in
            // every frame. The toggle below stays usable, so the note does not carry over to later
            // rows.
            opt_disable_next_text("Needs a Vulkan device");
            clicks += opt_button("gpu", UI_BIND_A, UI_BIND_DESC_A, NULL);
            opt_disable_next(UI_TEXT_NONE);
            plain |= opt_toggle("ZYQ_FULLSCREEN", UI_BIND_B, UI_BIND_DESC_B, false, NULL);
            opt_end();
        };
        f.frame(page);
        const DrawnText *status = f.find("Needs a Vulkan device");
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->colour, STATUS_OFF);
        float y = f.find("A")->y + 4;
        f.click(100, y, page);
        EXPECT_EQ(clicks, 0);
        EXPECT_EQ(pane_text(f), "The console's A button.\nNeeds a Vulkan device");
        f.click(100, f.find("B")->y + 4, page);
        EXPECT_TRUE(plain) << "without a note, only the environment disables";
        EXPECT_EQ(f.find("B")->colour, LABEL);
    }));
}

TEST(OptionRows, ChoicesCycleStopAndShowUnknownValues)
{
    expect_child_passed(run_case({{"ZYQ_VK_PRESENT", "immediate"}}, [] {
        ImGuiFrames f;
        static const char *values[] = {"mailbox", "fifo", "immediate"};
        static const char *names[] = {"Mailbox", "FIFO", "Immediate"};
        std::vector<bool> results;
        Page page = [&] {
            opt_begin("##choice", 1);
            // This list takes the result of every frame, false ones included, so counting the true
            // ones also shows that a change is reported in a single frame, although a tap runs
            // several.
            results.push_back(opt_choice_list("ZYQ_VK_PRESENT", UI_BIND_A, values, names, 3,
                                              UI_BIND_DESC_A, -1, "note"));
            opt_end();
        };
        opt_focus_first();
        f.frame(page);
        EXPECT_EQ(f.find("note")->colour, NOTE);
        results.clear();
        f.tap(ImGuiKey_RightArrow, page);
        EXPECT_EQ(std::count(results.begin(), results.end(), true), 0) << "the last value stays";
        EXPECT_STREQ(cfg_value("ZYQ_VK_PRESENT"), "immediate");
        // Unlike a step, activation goes on from the last value: index 2, immediate, is followed
        // by index 0, mailbox.
        f.tap(ImGuiKey_Space, page);
        EXPECT_STREQ(cfg_value("ZYQ_VK_PRESENT"), "mailbox") << "activation goes around";
        EXPECT_EQ(std::count(results.begin(), results.end(), true), 1);

        cfg_set("ZYQ_VK_PRESENT", "relaxed");
        f.frame(page);
        EXPECT_NE(f.find("relaxed"), nullptr) << "an unknown value is shown as it is";
        // "relaxed" has no index to step from, so a left step cannot count down from it and lands
        // on the first value.
        f.tap(ImGuiKey_LeftArrow, page);
        EXPECT_STREQ(cfg_value("ZYQ_VK_PRESENT"), "mailbox") << "any interaction takes the first";
    }));
}

TEST(OptionRows, AChoiceWithAnEmptyDefaultOffersUnset)
{
    expect_child_passed(run_case({}, [] {
        ImGuiFrames f;
        // ZYQ_MENU_LANG: default "", values en, zh-Hans, zh-Hant.
        static const UiTextId names[] = {UI_PAD_SOUTH, UI_PAD_EAST, UI_PAD_WEST, UI_PAD_NORTH,
                                         UI_PAD_L};
        Page page = [&] {
            opt_begin("##lang", 1);
            // The unset state comes before the three values, which makes four choices. The fifth
            // name, "Left", has no value behind it and must not be offered.
            opt_choice("ZYQ_MENU_LANG", UI_BIND_A, names, 5, UI_BIND_DESC_A, NULL);
            opt_end();
        };
        opt_focus_first();
        f.frame(page);
        ASSERT_NE(f.find("South"), nullptr) << "unset shows the first name";
        EXPECT_EQ(f.find("South")->colour, VALUE_DEFAULT);
        std::vector<std::string> seen;
        for (int i = 0; i < 4; i++) {
            f.tap(ImGuiKey_Space, page);
            const char *v = cfg_get("ZYQ_MENU_LANG");
            // cfg_get gives null for a key that is not set, and a std::string must not be built
            // from null, so unset gets a word of its own.
            seen.push_back(v ? v : "(unset)");
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"en", "zh-Hans", "zh-Hant", "(unset)"}))
            << "four values, the last cut off; choosing unset resets the key";
        EXPECT_FALSE(cfg_is_set("ZYQ_MENU_LANG"));
        EXPECT_EQ(f.find("Left"), nullptr);
    }));
}

TEST(OptionRows, SlidersRoundStepWrapAndFallBack)
{
    expect_child_passed(run_case(
        {{"ZYQ_SHARPNESS", "50"}, {"ZYQ_RUMBLE_CURVE", "0.3"}, {"ZYQ_STICK_DEADZONE", "12"}}, [] {
            ImGuiFrames f;
            Page page = [&] {
                opt_begin("##sliders", 1);
                opt_slider("ZYQ_SHARPNESS", UI_BIND_A, 0, 100, UI_BIND_DESC_A, 1, "%.0f%%", NULL,
                           NULL);
                opt_slider("ZYQ_RUMBLE_CURVE", UI_BIND_B, 0.2f, 1.5f, UI_BIND_DESC_B, 0.05f, "%.2f",
                           NULL, NULL);
                // The last argument names a second setting whose value the row shows while its own
                // key is unset; the sliders above have none.
                opt_slider("ZYQ_LSTICK_DEADZONE", UI_BIND_X, 0, 50, UI_BIND_DESC_X, 1, "%.0f", NULL,
                           "ZYQ_STICK_DEADZONE");
                opt_end();
            };
            opt_focus_first();
            f.frame(page);
            EXPECT_NE(f.find("50%"), nullptr);
            f.tap(ImGuiKey_RightArrow, page);
            EXPECT_STREQ(cfg_get("ZYQ_SHARPNESS"), "51");
            // Set behind the row's back: the row reads the setting again when it is drawn, so the
            // activation starts from 100 and not from the 51 it wrote itself.
            cfg_set("ZYQ_SHARPNESS", "100");
            f.tap(ImGuiKey_Space, page);
            EXPECT_STREQ(cfg_get("ZYQ_SHARPNESS"), "0") << "activation wraps past the top";
            cfg_set("ZYQ_SHARPNESS", "90");
            f.frame(page);
            // 90 is the default, and the colour follows the value: a key set explicitly to its
            // default is still drawn as one.
            EXPECT_EQ(f.find("90%")->colour, VALUE_DEFAULT);

            f.tap(ImGuiKey_DownArrow, page);
            f.tap(ImGuiKey_RightArrow, page);
            // 0.3 plus a step of 0.05 must be stored as the short "0.35", without the stray digits
            // of float arithmetic.
            EXPECT_STREQ(cfg_get("ZYQ_RUMBLE_CURVE"), "0.35");
            cfg_set("ZYQ_RUMBLE_CURVE", "0.2");
            // One step down would give 0.15, below the minimum of 0.2, so the value stays at 0.2.
            f.tap(ImGuiKey_LeftArrow, page);
            EXPECT_STREQ(cfg_get("ZYQ_RUMBLE_CURVE"), "0.2") << "clamped at the bottom: no change";

            f.tap(ImGuiKey_DownArrow, page);
            EXPECT_NE(f.find("12"), nullptr) << "unset, the fallback's value is shown";
            EXPECT_FALSE(cfg_is_set("ZYQ_LSTICK_DEADZONE"));
            f.tap(ImGuiKey_RightArrow, page);
            // The step counts from the value on display: 12 from the fallback plus 1 is written to
            // the row's own key, which is set from then on.
            EXPECT_STREQ(cfg_get("ZYQ_LSTICK_DEADZONE"), "13");
            EXPECT_STREQ(cfg_get("ZYQ_STICK_DEADZONE"), "12") << "the fallback is never written";
        }));
}

TEST(OptionRows, BindingRowsChooseClearAndSkipDisabledCells)
{
    expect_child_passed(run_case({{"ZYQ_BIND_A", "key:q"}}, [] {
        // Unlike a toggle, a binding row stays usable when the environment sets its key; the pane
        // only mentions the variable, between the description and the row's note.
        setenv("ZYQ_BIND_A", "key:q", 1);
        ImGuiFrames f;
        std::vector<int> results;
        static const char *cells_a[] = {"E", NULL, "East"};
        static const char *cells_up[] = {"W", "Up", "Left stick"};
        static const bool up_enabled[] = {true, true, false};
        Page page = [&] {
            opt_begin("##binds", 1);
            opt_bind_header(UI_BINDS_COL_KEY1, UI_BINDS_COL_KEY2, UI_BINDS_COL_PAD);
            int r = opt_bind_row("BIND_A", "A", UI_BIND_DESC_A, cells_a, NULL, "taken");
            // A negative result means that nothing happened. 0 to 2 is the cell that was chosen,
            // and 10 more means that the cell was cleared; this page adds 100 for its second row.
            if (r >= 0)
                results.push_back(r);
            r = opt_bind_row("BIND_LSTICK_UP", "Move forward", UI_BIND_DESC_MOVE, cells_up,
                             up_enabled, NULL);
            if (r >= 0)
                results.push_back(100 + r);
            opt_end();
        };
        f.frame(page);
        ASSERT_NE(f.find("Second key"), nullptr) << f.all_text();
        EXPECT_EQ(f.find("Second key")->colour, QUIET);
        EXPECT_NE(f.find("-"), nullptr) << "an empty cell";
        EXPECT_EQ(f.find("Left stick")->colour, DISABLED);

        // The part after # is the cell's index, so this is the second key of the first row, which
        // is empty.
        opt_focus_key("BIND_A#1");
        f.frame(page);
        f.frame(page);
        EXPECT_EQ(pane_text(f), "The console's A button.\nSet by the environment variable "
                                "ZYQ_BIND_A\ntaken");
        f.tap(ImGuiKey_Space, page);
        f.tap(ImGuiKey_Delete, page);
        f.tap(ImGuiKey_LeftArrow, page); // the cells are not claimed: the focus moves
        f.tap(ImGuiKey_Backspace, page);
        f.tap(ImGuiKey_DownArrow, page);
        f.tap(ImGuiKey_GamepadFaceUp, page);
        f.tap(ImGuiKey_RightArrow, page);
        f.tap(ImGuiKey_RightArrow, page); // the disabled pad cell cannot take the focus
        f.tap(ImGuiKey_Enter, page);
        // Space chooses cell 1 and Delete clears it (11); one cell to the left, Backspace clears
        // cell 0 (10). In the row below, the pad's upper button clears cell 0 (110). The first
        // Right goes to cell 1, the second stays there, and Enter chooses it (101).
        EXPECT_EQ(results, (std::vector<int>{1, 11, 10, 110, 101}));

        // A click on a cell chooses it.
        results.clear();
        const DrawnText *east = f.find("East");
        f.click(east->x + 2, east->y + 4, page);
        EXPECT_EQ(results, std::vector<int>{2});
    }));
}

TEST(OptionRows, SavesComeOnce400msAfterTheLastChange)
{
    TempDir dir;
    std::string ini = dir / "zyq.ini";
    write_text(ini, "[display]\nfullscreen = 0\n");
    expect_child_passed(run_case({}, [&] {
        // The file has to be loaded first: the saves below go back to this same path.
        ASSERT_EQ(cfg_load(ini.c_str()), 1);
        // The clock counts nanoseconds and moves only when the test sets it, so the delay is
        // checked to the millisecond without any waiting. opt_save_tick returns 1 while a save is
        // still due and 0 otherwise.
        const uint64_t t0 = 10000000000;
        kern_test_clock(t0);
        EXPECT_EQ(opt_save_tick(0), 0) << "nothing pending";
        cfg_set("ZYQ_FULLSCREEN", "1");
        opt_save_soon();
        kern_test_clock(t0 + 300000000);
        EXPECT_EQ(opt_save_tick(0), 1);
        cfg_set("ZYQ_SHARPNESS", "70");
        opt_save_soon();
        // The first change alone would have been written at 400 ms. The second, made at 300 ms,
        // moves the time to 700 ms, so at 699 ms the file must still be without both changes.
        kern_test_clock(t0 + 699000000);
        EXPECT_EQ(opt_save_tick(0), 1) << "the second change moved the time";
        EXPECT_EQ(read_text(ini).find("sharpness"), std::string::npos);
        kern_test_clock(t0 + 700000000);
        EXPECT_EQ(opt_save_tick(0), 0);
        std::string saved = read_text(ini);
        EXPECT_NE(saved.find("fullscreen = 1"), std::string::npos) << saved;
        EXPECT_NE(saved.find("sharpness = 70"), std::string::npos) << saved;
        EXPECT_EQ(opt_save_tick(0), 0) << "written once";

        cfg_set("ZYQ_SHARPNESS", "80");
        opt_save_soon();
        // The clock has not moved since the change; the argument 1 writes at once instead of
        // waiting out the 400 ms.
        EXPECT_EQ(opt_save_tick(1), 0) << "forced";
        EXPECT_NE(read_text(ini).find("sharpness = 80"), std::string::npos);
    }));
}

TEST(OptionRows, AFailedSaveIsLoggedOncePerRun)
{
    ChildResult r = run_case({}, [] {
        for (int i = 0; i < 3; i++) {
            cfg_set("ZYQ_SHARPNESS", i ? "60" : "70");
            opt_save_soon();
            // Forced, so that all three saves are tried now; the message may still appear only
            // once.
            opt_save_tick(1);
        }
        EXPECT_FALSE(cfg_last_save_ok());
        EXPECT_STREQ(cfg_get("ZYQ_SHARPNESS"), "60") << "the value holds for the session";
    });
    expect_child_passed(r);
    const std::string line =
        "[host] menu: could not write zyq.ini; the changed settings hold for this session\n";
    size_t at = r.err.find(line);
    // The search for a second message starts at at + 1. Had the first not been found, that sum
    // would wrap around to 0, so the case has to stop here.
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << r.err;
}

// The characters of a text, one string each, as the wrap sees them.
static std::vector<std::string> characters(const std::string &text)
{
    // In UTF-8, the bytes after the first of a character have 10 as their top two bits, which is
    // what the mask tests: "，" is three bytes and becomes one string. Every turn takes at least
    // one byte, so broken text cannot make the loop hang.
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        size_t n = 1;
        while (i + n < text.size() && (text[i + n] & 0xc0) == 0x80)
            n++;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// The lines of a paragraph as drawn, each as the characters it holds. Characters the default
// font lacks are drawn as one fallback glyph each, so the lines are cut from the text by their
// glyph counts; spaces draw nothing.
static std::vector<std::vector<std::string>> drawn_lines(const ImGuiFrames &f,
                                                         const std::string &text)
{
    std::vector<std::string> chars = characters(text);
    std::vector<std::vector<std::string>> lines;
    size_t at = 0;
    for (const DrawnText &t : f.texts()) {
        // Text that starts in the right 42 percent of the 1280 pixels belongs to the description
        // pane and must not use up characters of the paragraph.
        if (t.x > 1280 * 0.58f)
            continue;
        std::vector<std::string> line;
        // at moves on past a space but g does not, since a space has no glyph to be counted. A
        // space at the end of a line is left over and skipped at the start of the next. This works
        // only if the texts come in reading order.
        for (int g = 0; g < t.glyphs && at < chars.size(); at++) {
            if (chars[at] == " ")
                continue;
            line.push_back(chars[at]);
            g++;
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(OptionRows, ChineseParagraphsWrapBetweenCharactersButNotAtPunctuation)
{
    expect_child_passed(run_case({{"ZYQ_MENU_LANG", "zh-Hans"}}, [] {
        ImGuiFrames f;
        const std::string text = "这是一个很长的说明，用来检查换行「引号」里的文字和"
                                 "Vulkan设备的名字，以及标点。最后一句话也很长很长很长，"
                                 "还有「更多」的内容和FidelityFX的说明。";
        // A pane of 12 glyphs of 7 pixels and a bit.
        float width = 0;
        Page page = [&] {
            opt_begin("##zh", 1);
            // 87 pixels: twelve glyphs take 84 and a thirteenth would need 91. "FidelityFX", the
            // longest English word, takes 70 and so fits on a line without being split.
            ImGui::BeginChild("narrow", ImVec2(12 * 7 + 3, 400));
            width = ImGui::GetContentRegionAvail().x;
            opt_text_str(text.c_str(), false);
            ImGui::EndChild();
            opt_end();
        };
        f.frame(page);
        std::vector<std::vector<std::string>> lines = drawn_lines(f, text);
        ASSERT_GT(lines.size(), 4u) << f.all_text();
        std::string joined;
        for (size_t i = 0; i < lines.size(); i++) {
            // Has to stop the case here, because front() and back() below need at least one
            // character.
            ASSERT_FALSE(lines[i].empty()) << i;
            for (const std::string &c : lines[i])
                joined += c;
            EXPECT_LE(lines[i].size() * 7, width) << "line " << i << " fits";
            // Closing marks and commas must stay with the text before them, so they may not start
            // a line; the opening quote belongs to what follows, so it may not end one.
            EXPECT_NE(lines[i].front(), "，") << i;
            EXPECT_NE(lines[i].front(), "」") << i;
            EXPECT_NE(lines[i].front(), "。") << i;
            EXPECT_NE(lines[i].back(), "「") << i;
        }
        std::string without_spaces;
        for (const std::string &c : characters(text))
            if (c != " ")
                without_spaces += c;
        EXPECT_EQ(joined, without_spaces) << "every character drawn once, in order";
        bool vulkan_whole = false, fidelity_whole = false;
        for (const std::vector<std::string> &l : lines) {
            std::string s;
            for (const std::string &c : l)
                s += c;
            // A word cut by the wrap would have its halves on two lines, and no single line would
            // contain all of it.
            vulkan_whole |= s.find("Vulkan") != std::string::npos;
            fidelity_whole |= s.find("FidelityFX") != std::string::npos;
        }
        EXPECT_TRUE(vulkan_whole && fidelity_whole) << "English words are not split";
    }));
}

TEST(OptionRows, GroupsParagraphsAndTheReservedBottom)
{
    expect_child_passed(run_case({}, [] {
        ImGuiFrames f(800, 300);
        Page page = [&] {
            opt_begin("##texts", 1);
            opt_group_text("Display");
            opt_text_str("Needs a restart", true);
            opt_text(UI_BINDS_COL_PAD, false);
            for (int i = 0; i < 12; i++) {
                char id[16];
                snprintf(id, sizeof id, "Row %d", i);
                // No description is passed: in the pane, one equal to the label would begin with
                // "Row " too and be counted as a row below.
                opt_text_row(id, id, "", NULL, NULL, false);
            }
            opt_end();
        };
        f.frame(page);
        EXPECT_EQ(f.find("Display")->colour, ACCENT);
        EXPECT_EQ(f.find("Needs a restart")->colour, 0xff3ca0ffu) << "orange";
        EXPECT_EQ(f.find("Pad")->colour, VALUE_CHANGED) << "the style's text colour";
        auto rows_shown = [&] {
            int n = 0;
            for (const DrawnText &t : f.texts())
                n += t.text.rfind("Row ", 0) == 0;
            return n;
        };
        int all = rows_shown();
        // The reserve applies from the next frame on and is set outside the page, so it has to be
        // put back to 0 by hand. The check asks for at least four rows fewer, not an exact number,
        // which leaves room for changes in row height.
        opt_reserve_bottom(150);
        f.frame(page);
        EXPECT_LT(rows_shown(), all - 3) << "150 pixels fewer for the rows";
        opt_reserve_bottom(0);
        f.frame(page);
        EXPECT_EQ(rows_shown(), all);
    }));
}

} // namespace option_rows_test
