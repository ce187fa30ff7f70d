// The lines of an input stream, ended by a line feed, a carriage return, or both together.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>

class InputLines
{
  public:
    enum class Read {
        Line,    // a line was read
        TooLong, // a line longer than the limit was passed over up to its end
        End,     // the input ended (or could not be read) before a new line began
    };

    // maxLength: the longest line kept; a longer one is not buffered.
    InputLines(FILE *input, size_t maxLength) : input_(input), maxLength_(maxLength) {}

    // Reads the next line into line, without its terminator. A line longer than the limit
    // leaves line empty and is read on to its end, so that the next call starts at the line
    // after it; a last line without a terminator still counts as a line.
    Read Next(std::string &line);

  private:
    FILE *input_;
    size_t maxLength_;
    // The last line ended with a carriage return, so a line feed right after it belongs to it.
    // Deciding that when the next line is read, not by looking ahead, keeps a peer that ends its
    // lines with a carriage return alone from waiting for a reply that waits for its next byte.
    bool afterCarriageReturn_ = false;
};
