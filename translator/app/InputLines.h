// The lines of an input stream, ended by a line feed, a carriage return, or both together.
#pragma once

#include <stdio.h>

#include <string>

class InputLines
{
  public:
    explicit InputLines(FILE *input) : input_(input) {}

    // Reads the next line into line, without its terminator. False at the end of the input (or a
    // read error) when no character of a new line was read.
    bool Next(std::string &line);

  private:
    FILE *input_;
    // The last line ended with a carriage return, so a line feed right after it belongs to it.
    // Deciding that when the next line is read, not by looking ahead, keeps a peer that ends its
    // lines with a carriage return alone from waiting for a reply that waits for its next byte.
    bool afterCarriageReturn_ = false;
};
