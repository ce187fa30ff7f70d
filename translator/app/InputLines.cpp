/*
 * Splits a stream into lines one byte at a time, without looking ahead, carrying over between
 * calls only whether the last byte was a carriage return.
 */
#include "app/InputLines.h"

InputLines::Read InputLines::Next(std::string &line)
{
    line.clear();
    bool started = false;
    bool tooLong = false;
    for (;;) {
        int c = getc_unlocked(input_);
        bool continuesCarriageReturn = afterCarriageReturn_;
        afterCarriageReturn_ = false;
        if (c == EOF)
            return tooLong ? Read::TooLong : started ? Read::Line : Read::End;
        // For "a\r\nb" the first call returns "a" at the carriage return; the next drops the line
        // feed and reads "b".
        if (c == '\n' && continuesCarriageReturn && !started)
            continue;
        if (c == '\r')
            afterCarriageReturn_ = true;
        if (c == '\n' || c == '\r')
            return tooLong ? Read::TooLong : Read::Line;
        started = true;
        if (tooLong)
            continue;
        if (line.size() == maxLength_) {
            // The peer's request cannot be that long: keep nothing of it.
            tooLong = true;
            // Swapping frees the buffer, which clear would usually keep.
            std::string().swap(line);
            continue;
        }
        line += static_cast<char>(c);
    }
}
