// The back end of a test child whose replay captures go into a folder of the test's: the
// recorder reads its keys once, when the back end is first chosen, so they are set before.
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/gfx.h"

// Sets ZYQ_RECORD to root and each key given a value, then chooses the back end.
inline const GfxBackend *
backend_capturing_to(const std::string &root,
                     std::initializer_list<std::pair<const char *, const char *>> keys = {})
{
    setenv("ZYQ_RECORD", root.c_str(), 1);
    for (const auto &k : keys)
        if (k.second)
            setenv(k.first, k.second, 1);
    return gfx_backend();
}
