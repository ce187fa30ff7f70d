// The menu core's drawing: a Dear ImGui context of its own, on the thread that presents, which
// builds the settings menu (its tabs of option rows, the controls page and the cheats tab) and
// the performance overlay once per present, and records them with ImGui's Vulkan back end into
// the rendering pass the present opens on the swapchain image.
//
// Text is drawn in DejaVu Sans; the glyphs of a Chinese, Japanese or Korean menu language come
// from the font file the platform layer names for it, merged into the same font. ImGui loads
// glyphs only when a text needs them, so a large CJK collection costs a mapping of its file and
// the few glyphs drawn. The font files stay mapped for the whole run (the atlas reads them
// whenever a new glyph is asked for).
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <backends/imgui_impl_vulkan.h>
#include <imgui.h>

#include "core/cfg.h"
#include "core/menu.h"
#include "core/menu_internal.h"
#include "core/perf.h"
#include "core/ui_text.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/ui/binds_page.h"
#include "runtime/ui/cheats_tab.h"
#include "runtime/ui/option_rows.h"
#include "runtime/vk.h"

static const char LATIN_FONT[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Sizes at a 720-pixel-high picture; the menu scales with the picture's height.
static const float FONT_PX = 18, PANEL_W = 1100, PANEL_H = 620, MARGIN = 24, PAD = 16;
static const float SCALE_MIN = 0.6f, SCALE_MAX = 3.0f;
// Where the page starts under the title and the tabs, in font sizes from the panel's padding.
static const float PAGE_TOP_FONTS = 5.0f;

enum {
    // The back end's vertex buffers and retired textures are reused or freed this many frames
    // later; the present keeps at most four frames in flight.
    FRAMES_KEPT = 8,
    FONTS_MAX = 4,
};

static ImGuiContext *g_ctx;
// The Vulkan back end is up for this device and colour format.
static VkDevice g_vk_device;
static VkFormat g_vk_format;
// This frame's draw data is recorded by menu_overlay_draw.
static int g_drawn;
static uint64_t g_last_ns;
static int g_was_open;
// The CJK fonts merged so far, by path and face.
static struct {
    char path[512];
    int face;
} g_cjk[FONTS_MAX];
static int g_cjk_n;
static const char *g_cjk_lang;

static float menu_scale(int height)
{
    float s = (float)height / 720.0f;
    return s < SCALE_MIN ? SCALE_MIN : s > SCALE_MAX ? SCALE_MAX : s;
}

void menu_overlay_rect(int width, int height, int out[4])
{
    float s = menu_scale(height);
    int margin = (int)lroundf(MARGIN * s);
    int w = (int)lroundf(PANEL_W * s), h = (int)lroundf(PANEL_H * s);
    w = w < width - 2 * margin ? w : width - 2 * margin;
    h = h < height - 2 * margin ? h : height - 2 * margin;
    out[0] = (width - w) / 2;
    out[1] = (height - h) / 2;
    out[2] = w;
    out[3] = h;
}

// The page's top left corner inside the panel, in pixels.
static ImVec2 page_origin(float s)
{
    return ImVec2(roundf(PAD * s), roundf(PAD * s + PAGE_TOP_FONTS * FONT_PX * s));
}

void menu_first_row_at(int width, int height, int *x, int *y)
{
    float s = menu_scale(height);
    int panel[4];
    menu_overlay_rect(width, height, panel);
    ImVec2 page = page_origin(s);
    // A row is 2.2 font sizes high: a point on its label, at half its height.
    *x = panel[0] + (int)page.x + (int)(4 * FONT_PX * s);
    *y = panel[1] + (int)page.y + (int)(1.1f * FONT_PX * s);
}

// --- fonts ---------------------------------------------------------------------------------------

// The font files mapped so far: each is mapped once for the rest of the run, whatever contexts
// come and go.
static struct {
    const char *path;
    const void *data;
    int size;
} g_maps[FONTS_MAX + 1];

static const void *font_map_new(const char *path, int *size)
{
    int64_t n = plat_file_size(path);
    PlatFile f = n > 0 && n < INT32_MAX ? plat_file_open(path) : NULL;
    if (!f)
        return NULL;
    const void *data = plat_file_map(f);
    plat_file_close(f);
    *size = (int)n;
    return data;
}

// The file's contents and size; NULL when it cannot be read.
static const void *font_map(const char *path, int *size)
{
    for (auto &m : g_maps) {
        if (m.path && !strcmp(m.path, path)) {
            *size = m.size;
            return m.data;
        }
        if (!m.path) {
            m.data = font_map_new(path, &m.size);
            if (m.data)
                m.path = strdup(path);
            *size = m.size;
            return m.data;
        }
    }
    return NULL;
}

static void font_add(const void *data, int size, int face, bool merge)
{
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    cfg.MergeMode = merge;
    cfg.FontNo = (ImU32)face;
    ImGui::GetIO().Fonts->AddFontFromMemoryTTF((void *)data, size, FONT_PX, &cfg);
}

static void fonts_start(void)
{
    int size = 0;
    const void *latin = font_map(LATIN_FONT, &size);
    if (latin) {
        font_add(latin, size, 0, false);
        return;
    }
    RT_LOG_ONCE("menu: no font file %s; the menu draws in ImGui's bitmap font", LATIN_FONT);
    ImGui::GetIO().Fonts->AddFontDefault();
}

static bool cjk_merged(const char *path, int face)
{
    for (int i = 0; i < g_cjk_n; i++)
        if (g_cjk[i].face == face && !strcmp(g_cjk[i].path, path))
            return true;
    return false;
}

// Merges the CJK font of the menu language into the menu's font the first time that language
// is shown.
static void fonts_follow_language(void)
{
    const char *lang = menu_text_lang();
    if (lang == g_cjk_lang)
        return;
    g_cjk_lang = lang;
    char path[512];
    int face = 0, size = 0;
    if (!plat_font_path(lang, path, sizeof path, &face)) {
        if (strcmp(lang, "en") != 0)
            RT_LOG_ONCE("menu: no font file for the glyphs of %s; they are left out", lang);
        return;
    }
    if (cjk_merged(path, face) || g_cjk_n == FONTS_MAX)
        return;
    const void *data = font_map(path, &size);
    if (!data) {
        RT_LOG_ONCE("menu: cannot read the font file %s; its glyphs are left out", path);
        return;
    }
    font_add(data, size, face, true);
    snprintf(g_cjk[g_cjk_n].path, sizeof g_cjk[0].path, "%s", path);
    g_cjk[g_cjk_n++].face = face;
    rt_log("menu: %s glyphs from %s (face %d)", lang, path, face);
}

// --- the ImGui context and its Vulkan back end -------------------------------------------------

// The style at a 720-pixel-high picture, scaled to the picture's height when that changes.
static ImGuiStyle g_style;
static float g_style_scale;

static void style_set(void)
{
    ImGuiStyle &st = g_style;
    st = ImGuiStyle();
    st.WindowRounding = 0;
    // The panel ends exactly at its rectangle: no border line reaches past it.
    st.WindowBorderSize = 0;
    st.FrameRounding = 6;
    st.TabRounding = 6;
    st.FramePadding = ImVec2(10, 5);
    st.ItemSpacing = ImVec2(8, 6);
    st.Colors[ImGuiCol_WindowBg] = ImVec4(0.06f, 0.07f, 0.09f, 0.92f);
    st.Colors[ImGuiCol_PopupBg] = ImVec4(0.09f, 0.10f, 0.13f, 0.98f);
    st.Colors[ImGuiCol_Tab] = ImVec4(0.14f, 0.16f, 0.20f, 1.0f);
    st.Colors[ImGuiCol_TabHovered] = ImVec4(0.35f, 0.32f, 0.18f, 1.0f);
    st.Colors[ImGuiCol_TabSelected] = ImVec4(0.55f, 0.47f, 0.20f, 1.0f);
    st.Colors[ImGuiCol_Separator] = ImVec4(0.96f, 0.86f, 0.35f, 0.43f);
    g_style_scale = 0;
}

static void style_scale(float s)
{
    if (s == g_style_scale)
        return;
    ImGuiStyle &st = ImGui::GetStyle();
    st = g_style;
    st.ScaleAllSizes(s);
    st.FontSizeBase = FONT_PX * s;
    g_style_scale = s;
}

static void context_start(void)
{
    g_ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(g_ctx);
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = NULL;
    io.LogFilename = NULL;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    style_set();
    fonts_start();
    g_cjk_n = 0;
    g_cjk_lang = NULL;
}

static void vk_result_check(VkResult r)
{
    if (r != VK_SUCCESS)
        rt_log("menu: a Vulkan call of the overlay failed (%d)", (int)r);
}

static void backend_stop(void)
{
    if (!g_vk_device)
        return;
    ImGui_ImplVulkan_Shutdown();
    g_vk_device = VK_NULL_HANDLE;
}

// The back end for the target's device and colour format; false when it cannot be made.
static bool backend_ready(const MenuTarget *t)
{
    if (g_vk_device == t->device && g_vk_format == t->format)
        return true;
    if (g_vk_device) {
        // The swapchain's format changed: no earlier overlay drawing may still be in flight.
        vk_queue_lock();
        vkDeviceWaitIdle(g_vk_device);
        vk_queue_unlock();
        backend_stop();
    }
    ImGui_ImplVulkan_InitInfo info = {};
    info.ApiVersion = VK_API_VERSION_1_3;
    info.Instance = t->instance;
    info.PhysicalDevice = t->phys;
    info.Device = t->device;
    info.QueueFamily = t->queue_family;
    info.Queue = t->queue;
    info.DescriptorPoolSize = IMGUI_IMPL_VULKAN_MINIMUM_IMAGE_SAMPLER_POOL_SIZE;
    info.MinImageCount = 2;
    info.ImageCount = FRAMES_KEPT;
    info.UseDynamicRendering = true;
    info.PipelineRenderingCreateInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    info.PipelineRenderingCreateInfo.colorAttachmentCount = 1;
    info.PipelineRenderingCreateInfo.pColorAttachmentFormats = &t->format;
    info.CheckVkResultFn = vk_result_check;
    if (!ImGui_ImplVulkan_Init(&info)) {
        RT_LOG_ONCE("menu: the overlay's Vulkan objects cannot be made; it is not drawn");
        return false;
    }
    g_vk_device = t->device;
    g_vk_format = t->format;
    return true;
}

// The font atlas's uploads of this frame, done now under the queue lock (the back end submits
// them and waits for the queue), so that recording the frame later only records.
static void textures_update(ImDrawData *dd)
{
    if (!dd->Textures)
        return;
    bool pending = false;
    for (ImTextureData *tex : *dd->Textures)
        pending |= tex->Status != ImTextureStatus_OK;
    if (pending) {
        vk_queue_lock();
        for (ImTextureData *tex : *dd->Textures)
            ImGui_ImplVulkan_UpdateTexture(tex);
        vk_queue_unlock();
    }
    dd->Textures = NULL;
}

void menu_vk_release(void)
{
    if (!g_ctx)
        return;
    ImGuiContext *prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(g_ctx);
    backend_stop();
    ImGui::DestroyContext(g_ctx);
    ImGui::SetCurrentContext(prev == g_ctx ? NULL : prev);
    g_ctx = NULL;
    g_drawn = 0;
}

// --- the menu ------------------------------------------------------------------------------------

static void page_general(float s)
{
    static const UiTextId langs[] = {UI_MENU_LANGUAGE_AUTO, UI_MENU_LANGNAME_EN,
                                     UI_MENU_LANGNAME_ZH_HANS, UI_MENU_LANGNAME_ZH_HANT};
    static const UiTextId modes[] = {UI_MENU_MODE_DOCKED, UI_MENU_MODE_HANDHELD};
    static const UiTextId perf[] = {UI_MENU_OFF, UI_MENU_PERF_FPS, UI_MENU_PERF_FULL};
    opt_begin("##general", s);
    opt_toggle("ZYQ_FPS60", UI_MENU_FPS60, UI_MENU_FPS60_DESC, false, NULL);
    opt_slider("ZYQ_VOLUME", UI_MENU_VOLUME, 0, 100, UI_MENU_VOLUME_DESC, 5, "%.0f%%", NULL, NULL);
    opt_choice("ZYQ_MENU_LANG", UI_MENU_LANGUAGE, langs, 4, UI_MENU_LANGUAGE_DESC, NULL);
    opt_choice("ZYQ_OPERATION_MODE", UI_MENU_OPERATION_MODE, modes, 2, UI_MENU_OPERATION_MODE_DESC,
               NULL);
    opt_choice("ZYQ_PERF_OVERLAY", UI_MENU_PERF_OVERLAY, perf, 3, UI_MENU_PERF_OVERLAY_DESC, NULL);
    opt_end();
}

static void page_display(float s)
{
    static const UiTextId present[] = {UI_MENU_PRESENT_MAILBOX, UI_MENU_PRESENT_FIFO,
                                       UI_MENU_PRESENT_IMMEDIATE};
    static const UiTextId fit[] = {UI_MENU_FIT_KEEP, UI_MENU_FIT_STRETCH};
    static const UiTextId scaler[] = {UI_MENU_UPSCALER_FSR, UI_MENU_UPSCALER_BILINEAR};
    opt_begin("##display", s);
    opt_toggle("ZYQ_FULLSCREEN", UI_MENU_FULLSCREEN, UI_MENU_FULLSCREEN_DESC, false, NULL);
    opt_choice("ZYQ_VK_PRESENT", UI_MENU_PRESENT, present, 3, UI_MENU_PRESENT_DESC, NULL);
    opt_choice("ZYQ_PICTURE_FIT", UI_MENU_PICTURE_FIT, fit, 2, UI_MENU_PICTURE_FIT_DESC, NULL);
    opt_choice("ZYQ_UPSCALER", UI_MENU_UPSCALER, scaler, 2, UI_MENU_UPSCALER_DESC, NULL);
    opt_slider("ZYQ_SHARPNESS", UI_MENU_SHARPNESS, 0, 100, UI_MENU_SHARPNESS_DESC, 5, "%.0f", NULL,
               NULL);
    opt_toggle("ZYQ_FSR3", UI_MENU_FSR3, UI_MENU_FSR3_DESC, false, NULL);
    opt_toggle("ZYQ_FRAME_GEN", UI_MENU_FRAME_GEN, UI_MENU_FRAME_GEN_DESC, false, NULL);
    opt_end();
}

static void page_input(float s)
{
    static const UiTextId layouts[] = {UI_MENU_PAD_LAYOUT_AUTO, UI_MENU_PAD_LAYOUT_NINTENDO,
                                       UI_MENU_PAD_LAYOUT_XBOX};
    opt_begin("##input", s);
    opt_toggle("ZYQ_RUMBLE", UI_MENU_RUMBLE, UI_MENU_RUMBLE_DESC, false, NULL);
    opt_slider("ZYQ_RUMBLE_STRENGTH", UI_MENU_RUMBLE_STRENGTH, 0, 300, UI_MENU_RUMBLE_STRENGTH_DESC,
               10, "%.0f%%", NULL, NULL);
    opt_toggle("ZYQ_MOTION", UI_MENU_MOTION, UI_MENU_MOTION_DESC, false, NULL);
    opt_slider("ZYQ_STICK_DEADZONE", UI_MENU_DEADZONE, 0, 50, UI_MENU_DEADZONE_DESC, 1, "%.0f%%",
               NULL, NULL);
    opt_slider("ZYQ_MOUSE_SENS", UI_MENU_MOUSE_SENS, 0, 10, UI_MENU_MOUSE_SENS_DESC, 0.1f, "%.1f",
               NULL, NULL);
    opt_choice("ZYQ_PAD_LAYOUT", UI_MENU_PAD_LAYOUT, layouts, 3, UI_MENU_PAD_LAYOUT_DESC, NULL);
    opt_end();
}

static void page_controls(float s)
{
    opt_begin("##controls", s);
    binds_rows(s);
    opt_end();
    binds_after_page();
}

static const struct {
    UiTextId name;
    void (*draw)(float scale);
} TABS[] = {
    {UI_MENU_TAB_GENERAL, page_general}, {UI_MENU_TAB_DISPLAY, page_display},
    {UI_MENU_TAB_INPUT, page_input},     {UI_MENU_TAB_CONTROLS, page_controls},
    {UI_MENU_TAB_CHEATS, tab_cheats},
};

static void menu_tabs(float s)
{
    if (!ImGui::BeginTabBar("##tabs"))
        return;
    for (const auto &tab : TABS) {
        if (!ImGui::BeginTabItem(menu_text(tab.name)))
            continue;
        ImGui::SetCursorPos(page_origin(s));
        tab.draw(s);
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

// The line under the pages: the closing hint and the button that closes the menu.
static void menu_footer(void)
{
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0xaa, 0x9e, 0x8c, 0xff));
    ImGui::TextUnformatted(menu_text(UI_MENU_CLOSE_HINT));
    ImGui::PopStyleColor();
    const char *label = menu_text(UI_MENU_CONTINUE);
    float w = ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x;
    ImGui::SameLine();
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - w);
    if (ImGui::Button(label, ImVec2(w, 0)))
        menu_close();
}

static void menu_window(const MenuTarget *t)
{
    float s = menu_scale((int)t->height), fs = FONT_PX * s;
    int r[4];
    menu_overlay_rect((int)t->width, (int)t->height, r);
    if (!g_was_open) {
        opt_focus_first();
        ImGui::SetNextWindowFocus();
    }
    ImGui::SetNextWindowPos(ImVec2((float)r[0], (float)r[1]));
    ImGui::SetNextWindowSize(ImVec2((float)r[2], (float)r[3]));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(roundf(PAD * s), roundf(PAD * s)));
    ImGui::Begin("##menu", NULL,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PushFont(NULL, fs * 1.3f);
    ImGui::TextUnformatted(menu_text(UI_MENU_TITLE));
    ImGui::PopFont();
    opt_reserve_bottom(2 * fs);
    menu_tabs(s);
    ImGui::SetCursorPosY((float)r[3] - roundf(PAD * s) - 1.6f * fs);
    menu_footer();
    ImGui::End();
    ImGui::PopStyleVar();
    // Escape closes the menu, except while a binding capture waits for its key.
    if (ImGui::IsKeyPressed(ImGuiKey_Escape, false) && !binds_modal())
        menu_close();
}

// --- the performance overlay ---------------------------------------------------------------------

// The figures shown, measured over about a second of presents.
static struct {
    uint64_t since_ns, frames, last_ns, max_ns, waited_ns;
    double fps, frame_ms, max_ms, game_pct;
} g_perf;

// The game's own share of the time: what its threads did not spend waiting for the window,
// the GPU or the replay.
static uint64_t perf_waited_ns(void)
{
    return perf_total_ns(PERF_PACE) + perf_total_ns(PERF_FENCE) + perf_total_ns(PERF_QUEUE);
}

static void perf_measure(uint64_t now)
{
    if (g_perf.last_ns && now - g_perf.last_ns > g_perf.max_ns)
        g_perf.max_ns = now - g_perf.last_ns;
    g_perf.last_ns = now;
    g_perf.frames++;
    uint64_t span = now - g_perf.since_ns;
    if (g_perf.since_ns && span < 1000000000ull)
        return;
    uint64_t waited = perf_waited_ns();
    if (g_perf.since_ns && g_perf.frames) {
        g_perf.fps = (double)g_perf.frames * 1e9 / (double)span;
        g_perf.frame_ms = (double)span / 1e6 / (double)g_perf.frames;
        g_perf.max_ms = (double)g_perf.max_ns / 1e6;
        double busy = 1.0 - (double)(waited - g_perf.waited_ns) / (double)span;
        g_perf.game_pct = 100.0 * (busy < 0 ? 0 : busy);
    }
    g_perf.since_ns = now;
    g_perf.waited_ns = waited;
    g_perf.frames = 0;
    g_perf.max_ns = 0;
}

static void perf_line(UiTextId format, double value)
{
    char line[64];
    snprintf(line, sizeof line, menu_text(format), value);
    ImGui::TextUnformatted(line);
}

static void perf_window(const char *mode, float s)
{
    ImGui::SetNextWindowPos(ImVec2(roundf(8 * s), roundf(8 * s)));
    ImGui::SetNextWindowBgAlpha(0.6f);
    ImGui::Begin("##perf", NULL,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
    perf_line(UI_MENU_OV_FPS, g_perf.fps);
    if (!strcmp(mode, "full")) {
        perf_line(UI_MENU_OV_FRAME_MS, g_perf.frame_ms);
        perf_line(UI_MENU_OV_GAME_PCT, g_perf.game_pct);
        perf_line(UI_MENU_OV_MAX_MS, g_perf.max_ms);
    }
    ImGui::End();
}

// --- one frame -----------------------------------------------------------------------------------

// Builds this present's overlay in the menu's context; whether it drew anything.
static bool frame_build(const MenuTarget *t, int open, const char *perf, uint64_t now)
{
    if (!g_ctx)
        context_start();
    ImGui::SetCurrentContext(g_ctx);
    if (!backend_ready(t))
        return false;
    fonts_follow_language();
    ImGuiIO &io = ImGui::GetIO();
    io.DisplaySize = ImVec2((float)t->width, (float)t->height);
    io.DeltaTime = g_last_ns && now > g_last_ns ? (float)((double)(now - g_last_ns) / 1e9) : 1e-3f;
    style_scale(menu_scale((int)t->height));
    menu_input_apply();
    ImGui_ImplVulkan_NewFrame();
    ImGui::NewFrame();
    if (open)
        menu_window(t);
    if (strcmp(perf, "off") != 0)
        perf_window(perf, menu_scale((int)t->height));
    ImGui::Render();
    ImDrawData *dd = ImGui::GetDrawData();
    textures_update(dd);
    return dd->TotalVtxCount > 0;
}

int menu_overlay_frame(uint64_t, const MenuTarget *t, const char **shot)
{
    menu_test_shot_take(shot);
    opt_save_tick(0);
    uint64_t now = plat_now_ns();
    perf_measure(now);
    int open = menu_is_open();
    const char *perf = menu_perf_mode();
    g_drawn = 0;
    if (open || strcmp(perf, "off") != 0) {
        ImGuiContext *prev = ImGui::GetCurrentContext();
        g_drawn = frame_build(t, open, perf, now);
        ImGui::SetCurrentContext(prev);
    } else {
        menu_input_drop();
    }
    g_was_open = open;
    g_last_ns = now;
    return g_drawn;
}

void menu_overlay_draw(VkCommandBuffer cb)
{
    if (!g_drawn)
        return;
    ImGuiContext *prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(g_ctx);
    ImGui_ImplVulkan_RenderDrawData(ImGui::GetDrawData(), cb);
    ImGui::SetCurrentContext(prev);
}
