/*
 * Runs Dear ImGui frames with no window or renderer and turns the resulting vertices back into
 * text. Each frame applies input, runs the test's drawing code in one window, renders, answers the
 * texture requests and then rebuilds the text runs and the vertex colours. Reading text rests on
 * texture coordinates: a quad whose corners equal those of a baked glyph is that glyph, and
 * neighbouring glyphs are joined by position, size and colour. The results describe the last frame
 * only.
 */
#include "tests/support/imgui_frames.h"

#include <math.h>
#include <string.h>

#include <unordered_map>

#include <imgui_internal.h>

#include "core/menu.h"

namespace
{

struct GlyphOf {
    const ImFontGlyph *glyph;
    const ImFontBaked *baked;
};

// Packs the exact bits of both coordinates, with no tolerance: (0.5, 0.25) gives
// 0x3F0000003E800000. This works because the vertices carry the glyph's own U0 and V0 unchanged.
uint64_t uv_key(float u, float v)
{
    uint32_t a, b;
    memcpy(&a, &u, 4);
    memcpy(&b, &v, 4);
    return (uint64_t)a << 32 | b;
}

// Every baked glyph of the atlas by the texture coordinates of its top left corner.
std::unordered_map<uint64_t, GlyphOf> glyphs_by_uv(void)
{
    std::unordered_map<uint64_t, GlyphOf> out;
    // Without a builder nothing has been baked, so the empty map makes every quad count as a
    // shape.
    ImFontAtlasBuilder *builder = ImGui::GetIO().Fonts->Builder;
    if (!builder)
        return out;
    for (int i = 0; i < builder->BakedPool.Size; i++) {
        const ImFontBaked &baked = builder->BakedPool[i];
        for (const ImFontGlyph &g : baked.Glyphs)
            if (g.Visible)
                out[uv_key(g.U0, g.V0)] = {&g, &baked};
    }
    return out;
}

// One glyph as the frame drew it.
struct Placed {
    unsigned codepoint;
    uint32_t colour;
    float x, y;    // origin
    float advance; // to the next glyph's origin
    float space;   // a space's advance at this size
    float size;
};

// The glyph drawn by the four vertices at v, when they are one.
bool glyph_at(const ImDrawVert *v, const std::unordered_map<uint64_t, GlyphOf> &glyphs, Placed *out)
{
    // A glyph quad runs top left, top right, bottom right, bottom left. Solid fills repeat one
    // texture coordinate, so the first test drops them before the lookup.
    if (v[0].uv.x == v[2].uv.x || v[1].uv.x != v[2].uv.x || v[1].uv.y != v[0].uv.y ||
        v[3].uv.x != v[0].uv.x || v[3].uv.y != v[2].uv.y)
        return false;
    auto found = glyphs.find(uv_key(v[0].uv.x, v[0].uv.y));
    if (found == glyphs.end())
        return false;
    const ImFontGlyph *g = found->second.glyph;
    // The far corner must match too, which rejects a quad that only shares the glyph's top left
    // corner, such as a clipped one.
    if (g->U1 != v[2].uv.x || g->V1 != v[2].uv.y)
        return false;
    const ImFontBaked *baked = found->second.baked;
    // The drawn height against the baked height gives the scale: a glyph baked 10 high and drawn
    // 20 high has scale 2, so a baked size of 13 is reported as 26. A glyph without height keeps
    // scale 1.
    float scale = g->Y1 > g->Y0 ? (v[2].pos.y - v[0].pos.y) / (g->Y1 - g->Y0) : 1;
    const ImFontGlyph *space = const_cast<ImFontBaked *>(baked)->FindGlyphNoFallback(' ');
    *out = {g->Codepoint,
            v[0].col,
            v[0].pos.x - g->X0 * scale,
            v[0].pos.y - g->Y0 * scale,
            g->AdvanceX * scale,
            space ? space->AdvanceX * scale : 0,
            baked->Size * scale};
    return true;
}

// The spaces between the previous glyph and this one, or -1 when this glyph does not continue
// the run.
int spaces_between(const Placed &prev, const Placed &next)
{
    if (next.colour != prev.colour || fabsf(next.y - prev.y) > 0.5f ||
        fabsf(next.size - prev.size) > 0.01f)
        return -1;
    // Spaces leave no quad, so they are inferred from the gap. With the previous origin at 100 and
    // both advances 7, a glyph at 121 leaves 14, which is two spaces; one at 107.3 leaves 0.3 and
    // follows directly.
    float gap = next.x - (prev.x + prev.advance);
    if (fabsf(gap) < 0.5f)
        return 0;
    if (gap < 0 || prev.space <= 0)
        return -1;
    // The gap must be within half a pixel of a whole number of spaces, at most eight; wider or
    // uneven gaps are taken as separately placed text.
    float spaces = roundf(gap / prev.space);
    if (spaces < 1 || spaces > 8 || fabsf(gap - spaces * prev.space) > 0.5f)
        return -1;
    return (int)spaces;
}

} // namespace

ImGuiFrames::ImGuiFrames(float width, float height)
{
    ctx_ = ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    // Null file names keep ImGui from reading or writing settings and logs on disk, so no state
    // passes between tests that way.
    io.IniFilename = NULL;
    io.LogFilename = NULL;
    io.DisplaySize = ImVec2(width, height);
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    // RendererHasTextures promises that texture requests get answered, which textures_honour does
    // after each render.
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad | ImGuiBackendFlags_RendererHasTextures;
    // Room for every size a test draws at, so that no glyph moves within a frame.
    io.Fonts->TexMinWidth = 2048;
    io.Fonts->TexMinHeight = 2048;
    io.Fonts->AddFontDefault();
}

ImGuiFrames::~ImGuiFrames()
{
    ImGui::DestroyContext(ctx_);
}

void ImGuiFrames::frame(const std::function<void()> &draw, float dt)
{
    // The current context is global to ImGui, so it is chosen again before each use in case
    // another one was made current.
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO &io = ImGui::GetIO();
    io.DeltaTime = dt;
    // This must come before NewFrame, which takes in the queued IO events; applied later, the
    // input would show one frame late.
    menu_input_apply();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("menu", NULL,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings);
    draw();
    ImGui::End();
    ImGui::Render();
    textures_honour();
    texts_read();
}

void ImGuiFrames::frames_for(float seconds, const std::function<void()> &draw, float dt)
{
    // A last partial step still gets a whole frame: 0.1 seconds at dt 0.03 runs four frames, at 0,
    // 0.03, 0.06 and 0.09. dt must be positive or the loop does not end.
    for (float t = 0; t < seconds; t += dt)
        frame(draw, dt);
}

void ImGuiFrames::key(ImGuiKey key, bool down)
{
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().AddKeyEvent(key, down);
}

void ImGuiFrames::mouse_pos(float x, float y)
{
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().AddMousePosEvent(x, y);
}

void ImGuiFrames::mouse_button(int button, bool down)
{
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().AddMouseButtonEvent(button, down);
}

void ImGuiFrames::tap(ImGuiKey key, const std::function<void()> &draw)
{
    this->key(key, true);
    frame(draw);
    this->key(key, false);
    frame(draw);
}

void ImGuiFrames::click(float x, float y, const std::function<void()> &draw)
{
    mouse_pos(x, y);
    frame(draw);
    mouse_button(0, true);
    frame(draw);
    mouse_button(0, false);
    frame(draw);
    frame(draw);
}

// Plays the renderer's part: every texture asked for exists at once.
void ImGuiFrames::textures_honour()
{
    for (ImTextureData *t : ImGui::GetPlatformIO().Textures) {
        if (t->Status == ImTextureStatus_WantCreate || t->Status == ImTextureStatus_WantUpdates) {
            // The id is a dummy that nothing samples; it only has to differ from the invalid one.
            t->SetTexID((ImTextureID)1);
            t->SetStatus(ImTextureStatus_OK);
        } else if (t->Status == ImTextureStatus_WantDestroy) {
            t->SetTexID(ImTextureID_Invalid);
            t->SetStatus(ImTextureStatus_Destroyed);
        }
    }
}

void ImGuiFrames::texts_read()
{
    texts_.clear();
    colours_.clear();
    std::unordered_map<uint64_t, GlyphOf> glyphs = glyphs_by_uv();
    ImDrawData *dd = ImGui::GetDrawData();
    Placed prev = {};
    for (int l = 0; dd && l < dd->CmdListsCount; l++) {
        const ImDrawList *list = dd->CmdLists[l];
        for (const ImDrawVert &v : list->VtxBuffer)
            colours_.push_back(v.col);
        for (int i = 0; i + 4 <= list->VtxBuffer.Size;) {
            Placed g;
            if (!glyph_at(&list->VtxBuffer[i], glyphs, &g)) {
                // Shapes can have vertex counts that are not multiples of four, so a miss moves on
                // by one vertex to find the next glyph quad wherever it starts.
                i++;
                continue;
            }
            i += 4;
            // The first glyph has no predecessor and so opens a run. prev outlives the list loop,
            // so a run may continue into the next draw list.
            int spaces = texts_.empty() ? -1 : spaces_between(prev, g);
            if (spaces < 0)
                texts_.push_back({"", g.colour, g.x, g.y, g.x, g.size, 0});
            DrawnText &run = texts_.back();
            run.text.append((size_t)(spaces > 0 ? spaces : 0), ' ');
            // Room for the longest UTF-8 sequence, four bytes, and its terminator.
            char utf8[5];
            run.text.append(utf8, (size_t)ImTextCharToUtf8(utf8, g.codepoint));
            run.glyphs++;
            run.right = g.x + g.advance;
            prev = g;
        }
    }
}

// The needle must lie within one run. The pointer is good only until the next frame, which clears
// texts_.
const DrawnText *ImGuiFrames::find(const std::string &needle) const
{
    for (const DrawnText &t : texts_)
        if (t.text.find(needle) != std::string::npos)
            return &t;
    return NULL;
}

std::string ImGuiFrames::all_text() const
{
    std::string out;
    for (const DrawnText &t : texts_)
        out += t.text + "\n";
    return out;
}

std::string ImGuiFrames::text_right_of(float x) const
{
    std::string out;
    for (const DrawnText &t : texts_)
        if (t.x > x)
            out += (out.empty() ? "" : "\n") + t.text;
    return out;
}

bool ImGuiFrames::drew_colour(uint32_t colour) const
{
    for (uint32_t c : colours_)
        if (c == colour)
            return true;
    return false;
}
