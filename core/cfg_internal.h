// The configuration store's parts as its own files see them: key names, the key table and the
// settings file's text.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "core/cfg.h"

// --- key names ---------------------------------------------------------------------------------

// Room for a key's name without its prefix, and for the prefix with it.
enum { CFG_NAME_MAX = 64, CFG_KEY_MAX = CFG_NAME_MAX + 4 };

// The canonical name of a key: its prefix ("ZYQ_" or the legacy "JYV_", in any case) dropped and
// the rest in upper case. *legacy (when given) tells whether the prefix was "JYV_". 0 when the
// key is empty, too long or holds a character other than letters, digits and '_'.
int cfg_name_of(const char *key, size_t len, char out[CFG_NAME_MAX], int *legacy);

// Forgets which refused values were told, so that each is told once more: for tests, which run
// many cases in one process.
void cfg_refusals_forget(void);

// --- the key table -----------------------------------------------------------------------------

typedef struct CfgRow {
    CfgMeta meta;        // key without prefix, default, allowed values, live
    const char *section; // the settings file's section a new line of the key goes to
    int menu;            // 1 when the settings overlay shows the key
} CfgRow;

// The table's row of a canonical name, or NULL.
const CfgRow *cfg_row(const char *name);
// The position of a canonical name in the table (the order saves write new keys in), or the
// number of rows for a key the table lacks.
int cfg_row_index(const char *name);

// --- the settings file -------------------------------------------------------------------------

typedef struct CfgLine {
    std::string text; // without its line end
    std::string eol;  // "\r\n" or "\n"; empty for a last line without an end
} CfgLine;

typedef struct CfgIni {
    int bom; // the text began with a UTF-8 byte-order mark
    std::vector<CfgLine> lines;
} CfgIni;

enum CfgLineKind {
    CFG_LINE_BLANK,
    CFG_LINE_COMMENT,
    CFG_LINE_SECTION,
    CFG_LINE_SETTING,
    CFG_LINE_BAD
};

// What one line says. A setting is "key = value": blanks around both are dropped, and one pair of
// double quotes around the value.
typedef struct CfgLineInfo {
    CfgLineKind kind;
    char name[CFG_NAME_MAX]; // a setting's canonical key
    int legacy;              // a setting written with the "JYV_" prefix
    size_t eq;               // a setting's '='
    size_t value_begin;      // the value as written (quotes included) in the text
    size_t value_end;
    std::string value;   // a setting's value
    std::string section; // a section's name in lower case
} CfgLineInfo;

void cfg_ini_split(const char *data, size_t n, CfgIni *ini);
std::string cfg_ini_join(const CfgIni *ini);
CfgLineInfo cfg_ini_line(const std::string &text);
// 1 when a value can be written as one line (it holds no line break).
int cfg_ini_writable(const char *value);
// Edits the text so that it gives the canonical key name the value (NULL: no value at all):
// the line in effect is rewritten, or every line of the key removed, or a new line placed after
// the key's commented example, else at the end of its section, else in a new section at the end.
void cfg_ini_put(CfgIni *ini, const char *name, const char *value, const char *section);
