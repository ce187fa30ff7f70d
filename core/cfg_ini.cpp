// The settings file's text: an INI file of "key = value" lines, "[section]" headers (which only
// place new keys; reading ignores them), and comment lines beginning with '#' or ';'. Edits keep
// every byte of the lines they do not touch, the byte-order mark and the line ends.
#include <string.h>
#include <strings.h>

#include "core/cfg_internal.h"

static const char BOM[] = "\xEF\xBB\xBF";

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

static size_t skip_blanks(const std::string &s, size_t from, size_t to)
{
    while (from < to && is_blank(s[from]))
        from++;
    return from;
}

static size_t trim_blanks(const std::string &s, size_t from, size_t to)
{
    while (to > from && is_blank(s[to - 1]))
        to--;
    return to;
}

static int is_comment(char c)
{
    return c == '#' || c == ';';
}

int cfg_name_of(const char *key, size_t len, char out[CFG_NAME_MAX], int *legacy)
{
    int old = len >= 4 && strncasecmp(key, "JYV_", 4) == 0;
    if (old || (len >= 4 && strncasecmp(key, "ZYQ_", 4) == 0)) {
        key += 4;
        len -= 4;
    }
    if (len == 0 || len >= CFG_NAME_MAX)
        return 0;
    for (size_t i = 0; i < len; i++) {
        char c = key[i];
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
        else if (!(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '_')
            return 0;
        out[i] = c;
    }
    out[len] = 0;
    if (legacy)
        *legacy = old;
    return 1;
}

void cfg_ini_split(const char *data, size_t n, CfgIni *ini)
{
    ini->lines.clear();
    ini->bom = n >= 3 && memcmp(data, BOM, 3) == 0;
    size_t at = ini->bom ? 3 : 0;
    while (at < n) {
        const char *nl = (const char *)memchr(data + at, '\n', n - at);
        size_t end = nl ? (size_t)(nl - data) : n;
        CfgLine line;
        int crlf = nl && end > at && data[end - 1] == '\r';
        line.text.assign(data + at, end - at - (crlf ? 1 : 0));
        line.eol = nl ? (crlf ? "\r\n" : "\n") : "";
        ini->lines.push_back(std::move(line));
        at = nl ? end + 1 : n;
    }
}

// The line end of the first line that has one; "\n" for a text without any.
static const char *line_end_of(const CfgIni *ini)
{
    for (const CfgLine &line : ini->lines)
        if (!line.eol.empty())
            return line.eol.c_str();
    return "\n";
}

std::string cfg_ini_join(const CfgIni *ini)
{
    std::string out = ini->bom ? BOM : "";
    const char *eol = line_end_of(ini);
    for (size_t i = 0; i < ini->lines.size(); i++) {
        const CfgLine &line = ini->lines[i];
        out += line.text;
        // Only the old last line can lack an end; a line added after it gives it one.
        out += line.eol.empty() && i + 1 < ini->lines.size() ? eol : line.eol;
    }
    return out;
}

static void parse_setting(const std::string &text, size_t begin, size_t end, CfgLineInfo *info)
{
    size_t eq = text.find('=', begin);
    if (eq == std::string::npos || eq >= end)
        return;
    size_t key_end = trim_blanks(text, begin, eq);
    if (!cfg_name_of(text.c_str() + begin, key_end - begin, info->name, &info->legacy))
        return;
    size_t vb = skip_blanks(text, eq + 1, end), ve = trim_blanks(text, vb, end);
    info->kind = CFG_LINE_SETTING;
    info->eq = eq;
    info->value_begin = vb;
    info->value_end = ve;
    if (ve - vb >= 2 && text[vb] == '"' && text[ve - 1] == '"')
        info->value.assign(text, vb + 1, ve - vb - 2);
    else
        info->value.assign(text, vb, ve - vb);
}

CfgLineInfo cfg_ini_line(const std::string &text)
{
    CfgLineInfo info = {};
    info.kind = CFG_LINE_BAD;
    size_t begin = skip_blanks(text, 0, text.size()), end = trim_blanks(text, begin, text.size());
    if (memchr(text.data(), 0, text.size()))
        return info;
    if (begin == end) {
        info.kind = CFG_LINE_BLANK;
    } else if (is_comment(text[begin])) {
        info.kind = CFG_LINE_COMMENT;
    } else if (text[begin] == '[') {
        if (text[end - 1] != ']')
            return info;
        size_t nb = skip_blanks(text, begin + 1, end - 1), ne = trim_blanks(text, nb, end - 1);
        info.kind = CFG_LINE_SECTION;
        for (size_t i = nb; i < ne; i++)
            info.section +=
                (char)(text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i]);
    } else {
        parse_setting(text, begin, end, &info);
    }
    return info;
}

int cfg_ini_writable(const char *value)
{
    return !strpbrk(value, "\r\n");
}

// A value that would lose blanks at its ends, or quotes around it, when read back is quoted.
static std::string written_value(const char *value)
{
    size_t n = strlen(value);
    int quote = n > 0 && (is_blank(value[0]) || is_blank(value[n - 1]) ||
                          (n >= 2 && value[0] == '"' && value[n - 1] == '"'));
    return quote ? "\"" + std::string(value) + "\"" : std::string(value);
}

// A comment that would set the key if its comment mark were taken away ("# motion = 1").
static int is_example_of(const std::string &text, const char *name)
{
    size_t begin = skip_blanks(text, 0, text.size());
    if (begin == text.size() || !is_comment(text[begin]))
        return 0;
    CfgLineInfo info = cfg_ini_line(text.substr(begin + 1));
    return info.kind == CFG_LINE_SETTING && strcmp(info.name, name) == 0;
}

// The line that gives the key its value when the file is read: the last one written without the
// legacy prefix, else the last legacy one; -1 when the key has no line.
static long line_in_effect(const CfgIni *ini, const char *name)
{
    long found = -1;
    int found_legacy = 1;
    for (size_t i = 0; i < ini->lines.size(); i++) {
        CfgLineInfo info = cfg_ini_line(ini->lines[i].text);
        if (info.kind != CFG_LINE_SETTING || strcmp(info.name, name) != 0)
            continue;
        if (found_legacy || !info.legacy) {
            found = (long)i;
            found_legacy = info.legacy;
        }
    }
    return found;
}

static void remove_lines_of(CfgIni *ini, const char *name)
{
    std::vector<CfgLine> kept;
    for (CfgLine &line : ini->lines) {
        CfgLineInfo info = cfg_ini_line(line.text);
        if (info.kind != CFG_LINE_SETTING || strcmp(info.name, name) != 0)
            kept.push_back(std::move(line));
    }
    ini->lines = std::move(kept);
}

static void rewrite_value(CfgLine *line, const std::string &value)
{
    CfgLineInfo info = cfg_ini_line(line->text);
    if (info.value_begin == info.value_end)
        line->text = line->text.substr(0, info.eq + 1) + " " + value;
    else
        line->text.replace(info.value_begin, info.value_end - info.value_begin, value);
}

// Where a new line of the key goes: after its commented example, else after the last line that
// is not blank in its section; -1 when there is neither.
static long anchor_of(const CfgIni *ini, const char *name, const char *section)
{
    for (size_t i = 0; i < ini->lines.size(); i++)
        if (is_example_of(ini->lines[i].text, name))
            return (long)i;
    long anchor = -1;
    int inside = 0;
    for (size_t i = 0; i < ini->lines.size(); i++) {
        CfgLineInfo info = cfg_ini_line(ini->lines[i].text);
        if (info.kind == CFG_LINE_SECTION) {
            if (inside)
                break;
            inside = section && info.section == section;
        }
        if (inside && info.kind != CFG_LINE_BLANK)
            anchor = (long)i;
    }
    return anchor;
}

static void append_line(CfgIni *ini, const std::string &text)
{
    ini->lines.push_back(CfgLine{text, line_end_of(ini)});
}

void cfg_ini_put(CfgIni *ini, const char *name, const char *value, const char *section)
{
    if (!value || !value[0]) {
        remove_lines_of(ini, name);
        return;
    }
    std::string written = written_value(value);
    long at = line_in_effect(ini, name);
    if (at >= 0) {
        rewrite_value(&ini->lines[(size_t)at], written);
        return;
    }
    std::string line;
    for (const char *c = name; *c; c++)
        line += (char)(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    line += " = " + written;
    long anchor = anchor_of(ini, name, section);
    if (anchor >= 0) {
        ini->lines.insert(ini->lines.begin() + anchor + 1, CfgLine{line, line_end_of(ini)});
        return;
    }
    if (section) {
        if (!ini->lines.empty() && cfg_ini_line(ini->lines.back().text).kind != CFG_LINE_BLANK)
            append_line(ini, "");
        append_line(ini, "[" + std::string(section) + "]");
    }
    append_line(ini, line);
}
