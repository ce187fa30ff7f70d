/*
 * Builds the common part of a failure, its message and optional stack, and escapes text for use
 * inside messages.
 */
#include "Corvane.Graphics.Shader/Exceptions.h"

#include <stdio.h>

namespace Corvane::Graphics::Shader
{

TranslatorException::TranslatorException(const std::string &message)
    : std::runtime_error(message), stack_(StackTrace::CaptureWhenWanted(1))
{
}

std::string TranslatorException::Quote(std::string_view text)
{
    std::string quoted = "\"";
    for (char c : text) {
        // Where plain char is signed, bytes from 0x80 up would compare below 0x20 and be escaped
        // instead of copied.
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\r') {
            quoted += "\\r";
        } else if (c == '\t') {
            quoted += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04X", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

} // namespace Corvane::Graphics::Shader
