// Settings files and a clean configuration for the configuration store's tests.
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "core/cfg.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"

static const char UTF8_BOM[] = "\xEF\xBB\xBF";

// A settings file made of lines, each ended by eol, the last one only when last_ended is set.
inline std::string ini_text(std::initializer_list<const char *> lines, const char *eol,
                            bool last_ended, bool bom)
{
    std::string text = bom ? UTF8_BOM : "";
    size_t i = 0;
    for (const char *line : lines) {
        text += line;
        if (++i < lines.size() || last_ended)
            text += eol;
    }
    return text;
}

// The files the store's cases edit: what a player wrote by hand, with comments, sections,
// commented examples, CR LF line ends, a byte-order mark and a last line without an end.
inline std::string read_fixture(void)
{
    return ini_text({"# comment", "; another comment", "[frame rate]", "  fps60 = 0  ",
                     "Realtime=0", "[Display]", "GPU_name = \"My GPU 1\"", "ZYQ_Locale = de-DE",
                     "JYV_Gpu_index = 2", "ZYQ_Upscaler = fsr", "JYV_Upscaler = bilinear",
                     "lang =", "trace = a", "trace = b", "no_such_setting = 1", "no equals sign",
                     "last = no newline at the end"},
                    "\r\n", false, true);
}

inline std::string before_fixture(void)
{
    return ini_text({"# my settings", "[frame rate]", "  FPS60 = 1", "; keep this", "", "[input]",
                     "# Gamepad motion controls (0 = off) and vibration (0 = off).", "# motion = 1",
                     "# rumble = 1", "rumble_curve = 0.6", "", "[files]", "romfs_mods = C:\\mods"},
                    "\r\n", false, true);
}

inline std::string after_fixture(void)
{
    return ini_text({"# my settings", "[frame rate]", "  FPS60 = 0", "; keep this", "", "[input]",
                     "# Gamepad motion controls (0 = off) and vibration (0 = off).", "# motion = 1",
                     "motion = 0", "# rumble = 1", "rumble_curve = 0.6", "rumble_strength = 80", "",
                     "[files]", "romfs_mods = C:\\mods", "", "[audio]", "volume = 40"},
                    "\r\n", true, true);
}

inline std::string reset_base_fixture(void)
{
    return "[audio]\n# volume = 100\n[input]\nmotion = 0\n";
}

inline std::string reset_empty_fixture(void)
{
    return "[audio]\n# volume = 100\nvolume =\n[input]\nmotion = 0\n";
}

// Sets an environment variable, or removes it for a null value.
inline void set_env(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

inline std::string text_of(const char *value)
{
    return value ? value : "(null)";
}

// Every case starts without settings variables and without a settings file.
class CfgCase : public testing::Test
{
  protected:
    void SetUp() override
    {
        clear_setting_variables();
        cfg_load((dir / "none.ini").c_str());
    }

    TempDir dir;
};
