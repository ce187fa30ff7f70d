/*
 * Parses and writes JSON and checks the type of single values, raising the program's own
 * exceptions with messages that say what was found instead. Callers look a member up with Find,
 * which treats null as absent, then pass it to String, Boolean or Integer for the typed value.
 */
#include "app/Json.h"

#include <limits>

#include "Corvane.Graphics.Shader/Exceptions.h"

using Corvane::Graphics::Shader::FormatException;
using Corvane::Graphics::Shader::JsonException;
using Corvane::Graphics::Shader::TranslatorException;

// nlohmann's messages begin with an identifier in brackets, such as
// "[json.exception.parse_error.101] ", which means nothing to a reader.
static std::string WithoutIdentifier(const char *message)
{
    std::string text = message;
    // "[json.exception.parse_error.101] parse error" becomes "parse error"; a text without the
    // closing "] " stays whole.
    if (!text.empty() && text[0] == '[') {
        size_t end = text.find("] ");
        if (end != std::string::npos)
            text.erase(0, end + 2);
    }
    return text;
}

Json JsonDocument::Parse(std::string_view text)
{
    try {
        return Json::parse(text);
    } catch (const Json::parse_error &error) {
        throw JsonException(
            "The text is not one JSON document: " + WithoutIdentifier(error.what()) + ".");
    }
}

std::string JsonDocument::Write(const Json &document)
{
    // Indents by two blanks and escapes every character outside ASCII.
    return document.dump(2, ' ', true);
}

const Json *JsonValue::Find(const Json &object, std::string_view name)
{
    auto member = object.find(std::string(name));
    if (member == object.end() || member->is_null())
        return nullptr;
    // Points into object, so it must not outlive it.
    return &*member;
}

std::string JsonValue::Describe(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object:
        return "an object";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::null:
        return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        // Shows the number itself, so that a message can read "not 5".
        return value.dump();
    default:
        return value.type_name();
    }
}

static FormatException WrongForm(std::string_view name, const char *wanted, const Json &value)
{
    return FormatException("The value of " + TranslatorException::Quote(name) + " must be " +
                           wanted + ", not " + JsonValue::Describe(value) + ".");
}

const std::string &JsonValue::String(const Json &value, std::string_view name)
{
    if (!value.is_string())
        throw WrongForm(name, "a string", value);
    return value.get_ref<const std::string &>();
}

bool JsonValue::Boolean(const Json &value, std::string_view name)
{
    if (!value.is_boolean())
        throw WrongForm(name, "a boolean", value);
    return value.get<bool>();
}

int32_t JsonValue::Integer(const Json &value, std::string_view name)
{
    const int64_t lowest = std::numeric_limits<int32_t>::min();
    const int64_t highest = std::numeric_limits<int32_t>::max();
    // A parsed number without a minus sign is stored unsigned, and is_number_integer holds for it
    // too, so this test must come first. Otherwise 18446744073709551615 would turn into -1 as
    // int64_t and be accepted.
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() <= (uint64_t)highest)
            return static_cast<int32_t>(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
        // Negative numbers come here: -2147483648 is accepted, -2147483649 falls to the throw
        // below.
        int64_t number = value.get<int64_t>();
        if (number >= lowest && number <= highest)
            return static_cast<int32_t>(number);
    }
    // Reached by other types as well as by numbers out of range; even 1.0 is refused, since it is
    // stored as a float.
    throw WrongForm(name, "a 32-bit integer", value);
}

int32_t JsonValue::IntegerAtLeast(const Json &value, std::string_view name, int32_t minimum)
{
    int32_t number = Integer(value, name);
    if (number < minimum)
        throw FormatException("The value of " + TranslatorException::Quote(name) +
                              " must be at least " + std::to_string(minimum) + ", not " +
                              std::to_string(number) + ".");
    return number;
}
