// The two result files of a job: key + ".spv", the SPIR-V module, and key + ".res.json", the
// report.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

class ResultFiles
{
  public:
    // Writes module to stem + ".spv" and report to stem + ".res.json" inside folder, replacing
    // earlier files of those names. stem must be a plain file name (or empty). Both are written
    // under temporary names first; the old report is removed before the new module takes its
    // place and the new report comes last, so a reader never finds a new module beside an old
    // report, and a failure leaves no temporary file. Raises IOException.
    static void Write(const std::filesystem::path &folder, const std::string &stem,
                      std::span<const uint8_t> module, std::string_view report);
};
