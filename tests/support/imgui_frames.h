// A Dear ImGui context without a window or a renderer, for tests of the overlay's drawing. The
// test injects input into its IO, each frame runs the test's drawing code inside one window
// that covers the display, and the texts the frame drew can be read back from its vertices:
// every glyph quad is matched to the font atlas's glyph by its texture coordinates, so a test
// sees each text with its colour, place and size. Texts drawn as separate pieces, on separate
// lines or in other colours come back as separate runs.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <imgui.h>

struct DrawnText {
    std::string text;
    uint32_t colour; // 0xAABBGGRR
    float x, y;      // origin of the first glyph
    float right;     // where the last glyph's advance ends
    float size;      // font size
    int glyphs;      // glyphs drawn (the characters that have no glyph count as one each)
};

class ImGuiFrames
{
  public:
    explicit ImGuiFrames(float width = 1280, float height = 720);
    ~ImGuiFrames();
    ImGuiFrames(const ImGuiFrames &) = delete;
    ImGuiFrames &operator=(const ImGuiFrames &) = delete;

    // One frame of dt seconds: the menu core's queued input is applied, then draw runs inside a
    // window that fills the display.
    void frame(const std::function<void()> &draw, float dt = 1.0f / 60);
    // Frames of dt seconds until seconds have passed.
    void frames_for(float seconds, const std::function<void()> &draw, float dt = 1.0f / 60);

    // Input for the next frame.
    void key(ImGuiKey key, bool down);
    void mouse_pos(float x, float y);
    void mouse_button(int button, bool down);
    // A key (or pad button) pressed in one frame and released in the next.
    void tap(ImGuiKey key, const std::function<void()> &draw);
    // A left click at (x, y): the move, the press and the release each get a frame, and one more
    // frame shows what the click changed (code that draws first and acts after draws the old
    // state in the frame of the click).
    void click(float x, float y, const std::function<void()> &draw);

    // The last frame's texts, in drawing order.
    const std::vector<DrawnText> &texts() const { return texts_; }
    // The first run that contains needle, or NULL.
    const DrawnText *find(const std::string &needle) const;
    // Every run's text, one per line.
    std::string all_text() const;
    // The texts of the runs that begin right of x, one per line.
    std::string text_right_of(float x) const;
    // Whether any vertex of the last frame has this colour.
    bool drew_colour(uint32_t colour) const;

  private:
    void textures_honour();
    void texts_read();

    ImGuiContext *ctx_;
    std::vector<DrawnText> texts_;
    std::vector<uint32_t> colours_;
};

// The text of a settings page's description pane, which is drawn right of the rows (they take
// 58% of the display's width).
inline std::string pane_text(const ImGuiFrames &f, float display_width = 1280)
{
    return f.text_right_of(display_width * 0.58f + 10);
}
