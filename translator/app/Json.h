// The JSON reader and writer of the program, and typed reads of request and job values.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Objects keep their keys in the order they were read or added.
using Json = nlohmann::ordered_json;

class JsonDocument
{
  public:
    // text as one JSON document (a UTF-8 byte-order mark is skipped). Raises JsonException.
    static Json Parse(std::string_view text);
    // document indented by two spaces per level, every character outside ASCII written as a \u
    // escape, without a final line feed.
    static std::string Write(const Json &document);
};

// Each read names the value (name, such as "local[1]") in the FormatException it raises when
// the value has another form.
class JsonValue
{
  public:
    // The member name of object; null when object has no such member or its value is JSON null,
    // which counts as absent.
    static const Json *Find(const Json &object, std::string_view name);
    static const std::string &String(const Json &value, std::string_view name);
    static bool Boolean(const Json &value, std::string_view name);
    // A JSON integer (no fraction, no exponent) that fits in 32 bits.
    static int32_t Integer(const Json &value, std::string_view name);
    // An Integer of at least minimum.
    static int32_t IntegerAtLeast(const Json &value, std::string_view name, int32_t minimum);
    // "a string", "an object", ... or, for a number, its text: what value is, for messages.
    static std::string Describe(const Json &value);
};
