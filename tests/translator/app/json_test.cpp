// The JSON reader and writer: keys in the order read or added, two-space indentation, every
// character outside ASCII escaped, no final line feed; and the typed reads of job values.
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "app/Json.h"

using namespace Corvane::Graphics::Shader;

TEST(XlateJson, WriterIndentsEscapesAndKeepsKeyOrder)
{
    Json document = Json::object();
    // "z" goes in before "a", so a writer that sorted its keys would fail here. The emoji is
    // U+1F600, above U+FFFF, and JSON escapes it as the surrogate pair d83d de00.
    document["z"] = "é😀\x01\"";
    document["a"] = Json::array({1, -2, true, nullptr});
    document["m"] = Json::object();
    document["e"] = Json::array();
    EXPECT_EQ(JsonDocument::Write(document),
              "{\n  \"z\": \"\\u00e9\\ud83d\\ude00\\u0001\\\"\",\n  \"a\": [\n    1,\n    -2,\n"
              "    true,\n    null\n  ],\n  \"m\": {},\n  \"e\": []\n}");
}

TEST(XlateJson, ReaderKeepsKeyOrderAndSkipsAByteOrderMark)
{
    // dump() without an indent gives one compact line, so the comparison rests on key order alone,
    // in the nested object too.
    Json document = JsonDocument::Parse("\xEF\xBB\xBF{\"b\": 1, \"a\": {\"y\": 2, \"x\": 3}}");
    EXPECT_EQ(document.dump(), "{\"b\":1,\"a\":{\"y\":2,\"x\":3}}");
    EXPECT_THROW(JsonDocument::Parse("{\"a\": 1} {}"), JsonException);
    // C3 opens a two-byte UTF-8 sequence, and the closing quote cannot continue it.
    EXPECT_THROW(JsonDocument::Parse("{\"a\": \"\xC3\"}"), JsonException);
    EXPECT_THROW(JsonDocument::Parse("// note\n{}"), JsonException);
}

TEST(XlateJson, TypedReadsNameTheValue)
{
    // "u" is the largest 32-bit integer, 2^31 - 1; "big" lies one above it and "low" one below the
    // smallest, -2^31.
    Json values = JsonDocument::Parse(
        R"({"s": "text", "b": false, "i": -7, "u": 2147483647, "big": 2147483648,
            "low": -2147483649, "f": 2.0, "n": null})");
    EXPECT_EQ(JsonValue::String(values["s"], "s"), "text");
    EXPECT_FALSE(JsonValue::Boolean(values["b"], "b"));
    EXPECT_EQ(JsonValue::Integer(values["i"], "i"), -7);
    EXPECT_EQ(JsonValue::Integer(values["u"], "u"), 2147483647);
    // A null value and a missing key look the same through Find, while a false value is still
    // found.
    EXPECT_EQ(JsonValue::Find(values, "n"), nullptr);
    EXPECT_EQ(JsonValue::Find(values, "missing"), nullptr);
    EXPECT_NE(JsonValue::Find(values, "b"), nullptr);
    // A number of the wrong kind or size is quoted in the message, other values only by their
    // type; 2.0 fails although it is whole.
    struct Case {
        const char *name;
        const char *message;
    } integers[] = {
        {"big", "The value of \"big\" must be a 32-bit integer, not 2147483648."},
        {"low", "The value of \"low\" must be a 32-bit integer, not -2147483649."},
        {"f", "The value of \"f\" must be a 32-bit integer, not 2.0."},
        {"s", "The value of \"s\" must be a 32-bit integer, not a string."},
        {"b", "The value of \"b\" must be a 32-bit integer, not a boolean."},
    };
    for (const Case &c : integers) {
        try {
            JsonValue::Integer(values[c.name], c.name);
            // Reached only when the read returns; without it, a wrongly accepted value would pass
            // unnoticed.
            ADD_FAILURE() << c.name;
        } catch (const FormatException &error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    try {
        JsonValue::IntegerAtLeast(values["i"], "i", 0);
        ADD_FAILURE();
    } catch (const FormatException &error) {
        EXPECT_STREQ(error.what(), "The value of \"i\" must be at least 0, not -7.");
    }
    EXPECT_THROW(JsonValue::String(values["i"], "i"), FormatException);
    // Read directly, null is an error and does not count as false.
    EXPECT_THROW(JsonValue::Boolean(values["n"], "n"), FormatException);
}
