// Runs code under chosen settings. Modules read a setting once and keep it in a static, so each
// set of settings needs a process of its own: the code runs in a child process whose
// configuration holds exactly the given settings.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/cfg.h"
#include "tests/support/child.h"

struct Setting {
    const char *key; // full name, such as "ZYQ_FPS60"
    const char *value;
};

// Removes every "ZYQ_" and "JYV_" variable from the environment, so that the settings of the
// shell that started the tests cannot leak into a case.
inline void clear_setting_variables(void)
{
    std::vector<std::string> names;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "ZYQ_", 4) == 0 || strncmp(*e, "JYV_", 4) == 0)
            names.emplace_back(*e, strcspn(*e, "="));
    for (const std::string &name : names)
        unsetenv(name.c_str());
}

// Runs body in a child process without settings variables and without a settings file (the
// settings file is one that cannot exist, so nothing is saved either), each setting given
// with cfg_set. The child's status is 0 when body returns.
inline ChildResult run_with_settings(const std::vector<Setting> &settings,
                                     const std::function<void()> &body, int timeout_s = 60)
{
    return run_in_child(
        [&] {
            clear_setting_variables();
            cfg_load("/dev/null/zyq.ini");
            for (const Setting &s : settings)
                cfg_set(s.key, s.value);
            body();
        },
        timeout_s);
}

// Runs body in a child with exactly these settings (see run_with_settings); the child's status
// is 1 when an assertion in it failed.
template <typename F>
ChildResult run_case(const std::vector<Setting> &settings, F body, int timeout_s = 60)
{
    return run_with_settings(
        settings,
        [&] {
            body();
            exit_with_test_result();
        },
        timeout_s);
}
