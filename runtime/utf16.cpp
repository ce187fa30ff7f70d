/*
 * Decodes UTF-8 one value at a time and re-encodes each as one or two UTF-16 units, until the text
 * or the room ends.
 */
#include "runtime/utf16.h"

enum : uint32_t { REPLACEMENT = 0xFFFD };

// Decodes one value at *p and moves *p past it.
static uint32_t utf8_next(const unsigned char **p)
{
    unsigned lead = *(*p)++;
    if (lead < 0x80)
        return lead;
    if (lead < 0xC0)
        return REPLACEMENT;
    int more;
    uint32_t value;
    if (lead < 0xE0) {
        more = 1, value = lead & 0x1F;
    } else if (lead < 0xF0) {
        more = 2, value = lead & 0x0F;
    } else if (lead < 0xF8) {
        more = 3, value = lead & 0x07;
    } else {
        more = 2, value = lead & 0x0F;
    }
    for (int i = 0; i < more; i++) {
        unsigned c = **p;
        // The terminating NUL fails this test too, so a sequence cut short by the end of the text
        // never reads past it.
        if (c < 0x80 || c > 0xBF)
            return REPLACEMENT; // resume at the offending byte
        value = value << 6 | (c & 0x3F);
        ++*p;
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return REPLACEMENT;
    return value;
}

int utf8_to_utf16(const char *text, uint16_t *out, int cap)
{
    // One unit is kept back for the terminator, so cap must be at least 1.
    int room = cap - 1 < UTF16_MAX_UNITS ? cap - 1 : UTF16_MAX_UNITS;
    const unsigned char *p = (const unsigned char *)text;
    int n = 0;
    while (*p) {
        uint32_t v = utf8_next(&p);
        int need = v >= 0x10000 ? 2 : 1;
        if (n + need > room)
            break;
        if (need == 2) {
            // U+1F600 leaves 0xF600 here, which gives the pair 0xD83D, 0xDE00.
            v -= 0x10000;
            out[n++] = (uint16_t)(0xD800 | v >> 10);
            out[n++] = (uint16_t)(0xDC00 | (v & 0x3FF));
        } else {
            out[n++] = (uint16_t)v;
        }
    }
    out[n] = 0;
    return n;
}
