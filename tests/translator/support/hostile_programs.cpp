/*
 * Builds assembly texts of if-else regions, where the order of the closing labels alone decides
 * whether the regions nest or cross. One loop opens the levels and a second closes them; with zero
 * levels only the closing lines remain.
 */
#include "tests/translator/support/hostile_programs.h"

namespace Corvane::Graphics::Shader::Testing
{

std::string NestedSsySource(int levels)
{
    std::string source;
    for (int level = 0; level < levels; level++) {
        const std::string id = std::to_string(level);
        source += "SSY join" + id + "\n@P0 BRA else" + id + "\n";
    }
    // Counts down, so two levels close as join1, join0.
    for (int level = levels - 1; level >= 0; level--) {
        const std::string id = std::to_string(level);
        source += "SYNC\nelse" + id + ": SYNC\njoin" + id + ":\n";
    }
    return source + "EXIT\n";
}

std::string CrossingSsySource(int levels)
{
    std::string source;
    for (int level = 0; level < levels; level++) {
        const std::string id = std::to_string(level);
        source += "SSY join" + id + "\n@P0 BRA else" + id + "\nIADD R0, R0, 1\n";
    }
    // Counts up, so join0 comes before join1 and region 0 ends inside region 1.
    for (int level = 0; level < levels; level++) {
        const std::string id = std::to_string(level);
        source += "SYNC\nelse" + id + ": IADD R1, R1, 1\nSYNC\njoin" + id + ": IADD R2, R2, 1\n";
    }
    return source + "STG R0, R10\nSTG R1, R10\nSTG R2, R10\nEXIT\n";
}

} // namespace Corvane::Graphics::Shader::Testing
