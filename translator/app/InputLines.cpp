#include "app/InputLines.h"

bool InputLines::Next(std::string &line)
{
    line.clear();
    for (;;) {
        int c = getc_unlocked(input_);
        bool continuesCarriageReturn = afterCarriageReturn_;
        afterCarriageReturn_ = false;
        if (c == EOF)
            return !line.empty();
        if (c == '\n' && continuesCarriageReturn && line.empty())
            continue;
        if (c == '\n')
            return true;
        if (c == '\r') {
            afterCarriageReturn_ = true;
            return true;
        }
        line += static_cast<char>(c);
    }
}
