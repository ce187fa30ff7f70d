// UTF-8 to UTF-16 conversion for the texts the console's libraries take as UTF-16.
#pragma once

#include <stdint.h>

enum { UTF16_MAX_UNITS = 127 };

// Writes text as NUL-terminated UTF-16 into out (room for cap units, the terminator included),
// at most UTF16_MAX_UNITS units before the terminator; a value that does not fit in the room left
// (a surrogate pair needs two units) ends the text there. Malformed sequences, surrogates and
// values above U+10FFFF become U+FFFD; after a bad continuation byte decoding resumes at that
// byte. Returns the units written before the terminator.
int utf8_to_utf16(const char *text, uint16_t *out, int cap);
