// The runtime core's services that the runtime program calls: fatal errors and knobs.
#pragma once

// Logs "FATAL: " and the message and ends the process with status 70.
[[noreturn]] void rt_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

enum { RT_FATAL_STATUS = 70 };

// A tuning switch: the integer value of the setting "ZYQ_" + name, or of default_text when the
// setting is unset or not an integer (0 when neither is one).
int rt_knob(const char *name, const char *default_text);
