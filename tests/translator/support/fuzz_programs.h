// Hostile jobs for the translator: random Maxwell programs of every instruction form the
// instruction table knows, and mutations of small programs written with the test assembler,
// each with a stage, a header and the job members a peer may send. One seed gives one job,
// the same on every machine, so a failure found by the fuzz runs can be replayed by its seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Corvane::Graphics::Shader::Testing
{

struct FuzzJob {
    // "vs", "tcs", "tes", "gs", "fs" (the header's stage decides) or "cs" (no header).
    std::string Stage;
    // The code file: the 80-byte header of a graphics program, then its code.
    std::vector<uint8_t> Code;
    // Further members of the job object, each written as ", " + "\"name\": value".
    std::string Members;
    // How the job was made, for failure messages: "random" or "mutated <program name>".
    std::string Origin;
};

// The job of seed: even seeds make random programs, odd seeds mutations.
FuzzJob MakeFuzzJob(uint64_t seed);

// The job object's text for job, with the code file at codePath under key.
std::string FuzzJobObject(const FuzzJob &job, const std::string &key, const std::string &codePath);

} // namespace Corvane::Graphics::Shader::Testing
