#include "app/ModuleValidator.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <spirv-tools/libspirv.h>

#include "Corvane.Graphics.Shader/Exceptions.h"

using Corvane::Graphics::Shader::InvalidModuleException;

namespace
{

// The validator's context and options, made once: the context holds the grammar tables.
struct Validator {
    Validator()
        : context(spvContextCreate(SPV_ENV_VULKAN_1_1)), options(spvValidatorOptionsCreate())
    {
    }
    ~Validator()
    {
        spvValidatorOptionsDestroy(options);
        spvContextDestroy(context);
    }
    Validator(const Validator &) = delete;
    Validator &operator=(const Validator &) = delete;

    spv_context context;
    spv_validator_options options;
};

const Validator &TheValidator()
{
    static const Validator validator;
    return validator;
}

struct DiagnosticDeleter {
    void operator()(spv_diagnostic diagnostic) const { spvDiagnosticDestroy(diagnostic); }
};

} // namespace

void ModuleValidator::Check(std::span<const uint8_t> module)
{
    // The module's words, as the validator takes them (the host is little-endian like SPIR-V's
    // byte order here).
    if (module.size() % 4 != 0)
        throw InvalidModuleException("The SPIR-V module of " + std::to_string(module.size()) +
                                     " bytes is not made of whole words.");
    std::vector<uint32_t> words(module.size() / 4);
    memcpy(words.data(), module.data(), module.size());
    const Validator &validator = TheValidator();
    spv_const_binary_t binary = {words.data(), words.size()};
    spv_diagnostic raw = nullptr;
    const spv_result_t result =
        spvValidateWithOptions(validator.context, validator.options, &binary, &raw);
    const std::unique_ptr<spv_diagnostic_t, DiagnosticDeleter> diagnostic(raw);
    if (result == SPV_SUCCESS)
        return;
    std::string message = "The SPIR-V module fails validation";
    if (diagnostic && diagnostic->error)
        message += " at instruction " + std::to_string(diagnostic->position.index) + ": " +
                   diagnostic->error;
    else
        message += " (SPIRV-Tools result " + std::to_string(static_cast<int>(result)) + ").";
    throw InvalidModuleException(message);
}
