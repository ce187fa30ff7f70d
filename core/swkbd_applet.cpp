// The keyboard applet, which the console runs for nn::swkbd::ShowKeyboard: it reads the game's
// keyboard argument, gets the text (the answer set in ZYQ_SWKBD_ANSWER, else the host's text
// entry), keeps to the argument's keyboard type, disabled keys and length limits, and writes the
// text to the game's string buffer as UTF-16 or, when the argument asks for it, UTF-8.
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "core/swkbd_applet.h"
#include "core/ui_text.h"
#include "runtime/cpu.h"
#include "runtime/host.h"
#include "runtime/swkbd.h"
#include "runtime/utf16.h"

enum : uint32_t { SWKBD_CANCELED = 0x29f };

// Disabled-key flags of the argument.
enum : uint32_t {
    KEY_SPACE = 1u << 1,
    KEY_AT = 1u << 2,
    KEY_PERCENT = 1u << 3,
    KEY_SLASH = 1u << 4,
    KEY_BACKSLASH = 1u << 5,
    KEY_NUMBERS = 1u << 6,
};

enum { OUT_UNITS = 1002 }; // the 2004-byte string buffer the SDK sizes

static uint32_t word(uint64_t arg, uint32_t offset)
{
    uint32_t v;
    memcpy(&v, (const void *)(uintptr_t)(arg + offset), sizeof v);
    return v;
}

// The proposed text: the game's initial text in the work buffer, else the default name.
static void proposed_text(uint64_t arg, SwkbdRequest *req)
{
    uint32_t n = word(arg, SWKBD_ARG_INIT_LEN);
    uint64_t work = 0;
    memcpy(&work, (const void *)(uintptr_t)(arg + swkbd_arg_work_offset()), sizeof work);
    if (n && work) {
        n = n < SWKBD_INITIAL_UNITS - 1 ? n : SWKBD_INITIAL_UNITS - 1;
        memcpy(req->initial, (const void *)(uintptr_t)(work + word(arg, SWKBD_ARG_INIT_OFFSET)),
               n * sizeof(uint16_t));
        req->initial[n] = 0;
        req->game_initial = 1;
        return;
    }
    utf8_to_utf16(menu_text(UI_SWKBD_DEFAULT_NAME), req->initial, SWKBD_INITIAL_UNITS);
}

static bool key_allowed(uint16_t unit, const SwkbdRequest *req)
{
    bool digit = unit >= '0' && unit <= '9';
    if (req->numeric)
        return digit;
    return !(
        (unit == ' ' && req->disabled & KEY_SPACE) || (unit == '@' && req->disabled & KEY_AT) ||
        (unit == '%' && req->disabled & KEY_PERCENT) ||
        (unit == '/' && req->disabled & KEY_SLASH) ||
        (unit == '\\' && req->disabled & KEY_BACKSLASH) || (digit && req->disabled & KEY_NUMBERS));
}

// Keeps the keys the keyboard offers and at most max_len units, never half a surrogate pair.
static size_t filter(const SwkbdRequest *req, uint16_t *text, size_t n)
{
    size_t max = req->max_len > 0 ? (size_t)req->max_len : OUT_UNITS - 1;
    size_t kept = 0;
    for (size_t i = 0; i < n; i++) {
        bool pair = text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < n;
        size_t need = pair ? 2 : 1;
        if (!key_allowed(text[i], req)) {
            i += need - 1;
            continue;
        }
        if (kept + need > max)
            break;
        text[kept++] = text[i];
        if (pair)
            text[kept++] = text[++i];
    }
    return kept;
}

// The text typed: the answer of ZYQ_SWKBD_ANSWER ("<cancel>" cancels, "<initial>" takes the
// proposed text), else the host's text entry. 0 when cancelled.
static int enter_text(const SwkbdRequest *req, uint16_t *text, size_t *n)
{
    const char *answer = getenv("ZYQ_SWKBD_ANSWER");
    if (!answer || !*answer)
        return text_entry_run(req, text, OUT_UNITS - 1, n);
    if (!strcmp(answer, "<cancel>"))
        return 0;
    const uint16_t *from = req->initial;
    uint16_t typed[UTF16_MAX_UNITS + 1];
    if (strcmp(answer, "<initial>")) {
        utf8_to_utf16(answer, typed, UTF16_MAX_UNITS + 1);
        from = typed;
    }
    for (*n = 0; from[*n]; ++*n)
        text[*n] = from[*n];
    return 1;
}

// Writes the text zero-terminated into the game's string {buffer, size}.
static void write_string(uint64_t string, const uint16_t *text, size_t n, bool utf8)
{
    uint64_t rec[2];
    memcpy(rec, (const void *)(uintptr_t)string, sizeof rec);
    char *buf = (char *)(uintptr_t)rec[0];
    size_t size = (size_t)rec[1];
    if (!buf || size < 2)
        return;
    if (!utf8) {
        size_t units = n < size / 2 - 1 ? n : size / 2 - 1;
        memcpy(buf, text, units * 2);
        memset(buf + units * 2, 0, 2);
        return;
    }
    size_t out = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t v = text[i];
        if (v >= 0xD800 && v <= 0xDBFF && i + 1 < n)
            v = 0x10000 + ((v - 0xD800) << 10) + (text[++i] - 0xDC00);
        char enc[4];
        int len = v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
        if (len == 1)
            enc[0] = (char)v;
        else {
            for (int k = len - 1; k > 0; k--, v >>= 6)
                enc[k] = (char)(0x80 | (v & 0x3F));
            enc[0] = (char)((0xF00 >> len) | v);
        }
        if (out + len + 1 > size)
            break;
        memcpy(buf + out, enc, len);
        out += len;
    }
    buf[out] = 0;
}

// nn::swkbd::ShowKeyboard(String *out, const ShowKeyboardArg &arg).
static void ov_show_keyboard(Cpu *cpu)
{
    uint64_t string = cpu->x[0], arg = cpu->x[1];
    SwkbdRequest req = {};
    memcpy(req.prompt, (const void *)(uintptr_t)(arg + SWKBD_ARG_HEADER),
           sizeof req.prompt - sizeof(uint16_t));
    proposed_text(arg, &req);
    req.max_len = (int)word(arg, SWKBD_ARG_MAX_LEN);
    req.min_len = (int)word(arg, SWKBD_ARG_MIN_LEN);
    req.numeric = word(arg, SWKBD_ARG_TYPE) == SWKBD_TYPE_NUMBER;
    req.disabled = word(arg, SWKBD_ARG_DISABLED);
    bool utf8 = *(const uint8_t *)(uintptr_t)(arg + SWKBD_ARG_UTF8) != 0;

    uint16_t text[OUT_UNITS];
    size_t n = 0;
    bool entered = enter_text(&req, text, &n) != 0;
    if (entered)
        n = filter(&req, text, n);
    if (!entered || n == 0 || (int)n < req.min_len) {
        write_string(string, text, 0, utf8);
        cpu->x[0] = SWKBD_CANCELED;
        return;
    }
    write_string(string, text, n, utf8);
    cpu->x[0] = 0;
}

RT_OVERRIDE(ov_rec_show_keyboard,
            "_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE", ov_show_keyboard,
            0);

uint32_t swkbd_arg_work_offset(void)
{
    return rt_game_version() <= 142 ? 1232 : 1304;
}

uint32_t swkbd_arg_size(void)
{
    return rt_game_version() <= 142 ? 1280 : 1352;
}
