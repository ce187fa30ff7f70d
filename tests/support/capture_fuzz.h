// Mutated replay captures and the judgement of their replays, for the fuzz test of the replay
// player and the fuzz tool (bench/replay_fuzz): a mutant is the seed's "log.bin" with one to
// three damages a seed number chooses, and a replay of it must end with a status of the player's
// own (core/replay_player.h), without a crash, a hang or a sanitizer's report, and never with
// status 0 when the capture is known to be damaged.
#pragma once

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/replay_player.h"
#include "runtime/replay.h"

// The whole records of a log: their offsets, kinds and whole sizes; `whole` is false when the
// bytes end inside a record.
struct CaptureRecords {
    std::vector<size_t> starts;
    std::vector<uint32_t> kinds;
    std::vector<size_t> sizes; // header and payload
    bool whole = true;
};

inline CaptureRecords capture_records(const std::string &log)
{
    CaptureRecords c;
    size_t pos = sizeof(RecHeader);
    while (pos < log.size()) {
        RecRecord r;
        if (log.size() - pos < sizeof r) {
            c.whole = false;
            break;
        }
        memcpy(&r, log.data() + pos, sizeof r);
        if (r.size > log.size() - pos - sizeof r) {
            c.whole = false;
            break;
        }
        c.starts.push_back(pos);
        c.kinds.push_back(r.kind);
        c.sizes.push_back(sizeof r + r.size);
        pos += sizeof r + r.size;
    }
    return c;
}

// The numbers of the present records of a log (whole records only).
inline std::vector<uint64_t> capture_presents(const std::string &log)
{
    CaptureRecords c = capture_records(log);
    std::vector<uint64_t> out;
    for (size_t i = 0; i < c.starts.size(); i++)
        if (c.kinds[i] == RR_PRESENT && c.sizes[i] == sizeof(RecRecord) + sizeof(RecPresent)) {
            uint64_t no;
            memcpy(&no,
                   log.data() + c.starts[i] + sizeof(RecRecord) + offsetof(RecPresent, present_no),
                   8);
            out.push_back(no);
        }
    return out;
}

class CaptureMutator
{
  public:
    explicit CaptureMutator(std::string seed)
        : seed_(std::move(seed)), recs_(capture_records(seed_))
    {
    }

    bool usable() const { return recs_.starts.size() >= 2 && recs_.whole; }

    // The mutant of a seed number, and what was done to it in `what`.
    std::string mutant(uint64_t seed, std::string *what) const
    {
        std::mt19937_64 rng(seed);
        std::string m = seed_;
        what->clear();
        for (int n = 1 + (int)(rng() % 3); n > 0; n--)
            *what += (what->empty() ? "" : ", ") + mutate(m, rng);
        return m;
    }

  private:
    // Words that reach limits and the player's checks: zero, all ones, the GPU window, far
    // addresses, sizes around the 32-bit limit, a page, a record header.
    static uint64_t interesting(std::mt19937_64 &rng)
    {
        static const uint64_t words[] = {0,
                                         ~0ull,
                                         1,
                                         8,
                                         4096,
                                         0x7FFFFFFF,
                                         0x80000000,
                                         0xFFFFFFFF,
                                         1ull << 40,
                                         0x8000000000ull,
                                         0x8FFFFFF000ull,
                                         0x10000000,
                                         1ull << 63,
                                         176,
                                         16};
        return rng() % 3 ? words[rng() % (sizeof words / sizeof words[0])] : rng();
    }

    std::string mutate(std::string &m, std::mt19937_64 &rng) const
    {
        CaptureRecords c = capture_records(m); // as earlier mutations left them
        size_t n = c.starts.size();
        if (m.size() <= sizeof(RecHeader) || !n)
            return "nothing left to mutate";
        size_t i = rng() % n, j = rng() % n;
        auto rec = [&](size_t k) { return m.substr(c.starts[k], c.sizes[k]); };
        switch (rng() % 12) {
        case 0: { // bits
            int flips = 1 + (int)(rng() % 4);
            for (int k = 0; k < flips; k++)
                m[sizeof(RecHeader) + rng() % (m.size() - sizeof(RecHeader))] ^=
                    (char)(1u << (rng() % 8));
            return "flipped " + std::to_string(flips) + " bits";
        }
        case 1: { // a byte
            size_t at = sizeof(RecHeader) + rng() % (m.size() - sizeof(RecHeader));
            m[at] = (char)rng();
            return "replaced the byte at " + std::to_string(at);
        }
        case 2: { // a word of a payload, aligned as the records lay them out
            size_t payload = c.sizes[i] - sizeof(RecRecord);
            if (payload < 8)
                return "left record " + std::to_string(i) + " alone";
            size_t at = c.starts[i] + sizeof(RecRecord) + (rng() % (payload / 4)) * 4;
            uint64_t w = interesting(rng);
            size_t len = rng() % 2 && at + 8 <= c.starts[i] + c.sizes[i] ? 8 : 4;
            memcpy(&m[at], &w, len);
            return "set a word of record " + std::to_string(i) + " (kind " +
                   std::to_string(c.kinds[i]) + ") at " + std::to_string(at);
        }
        case 3: { // a record's kind
            uint32_t kind = (uint32_t)(rng() % (RR_N + 2));
            memcpy(&m[c.starts[i]], &kind, 4);
            return "made record " + std::to_string(i) + " kind " + std::to_string(kind);
        }
        case 4: { // a record's size
            uint64_t size;
            memcpy(&size, &m[c.starts[i] + 8], 8);
            size = rng() % 2 ? interesting(rng) : size + (rng() % 33) - 16;
            memcpy(&m[c.starts[i] + 8], &size, 8);
            return "made record " + std::to_string(i) + " " + std::to_string(size) + " bytes";
        }
        case 5: { // a header field
            size_t at = (rng() % (sizeof(RecHeader) / 4)) * 4;
            uint32_t w = (uint32_t)interesting(rng);
            memcpy(&m[at], &w, 4);
            return "set the header's word at " + std::to_string(at);
        }
        case 6: { // records deleted
            size_t k = 1 + rng() % 3;
            k = k < n - i ? k : n - i;
            m.erase(c.starts[i], c.starts[i + k - 1] + c.sizes[i + k - 1] - c.starts[i]);
            return "deleted records " + std::to_string(i) + " to " + std::to_string(i + k - 1);
        }
        case 7: // a record twice
            m.insert(c.starts[i] + c.sizes[i], rec(i));
            return "duplicated record " + std::to_string(i);
        case 8: { // two records swapped
            size_t a = i < j ? i : j, b = i < j ? j : i;
            if (a == b)
                return "swapped record " + std::to_string(a) + " with itself";
            std::string ra = rec(a), rb = rec(b);
            m.replace(c.starts[b], c.sizes[b], ra);
            m.replace(c.starts[a], c.sizes[a], rb);
            return "swapped records " + std::to_string(a) + " and " + std::to_string(b);
        }
        case 9: { // a record moved
            std::string r = rec(i);
            m.erase(c.starts[i], c.sizes[i]);
            size_t to = j < i ? c.starts[j] : j + 1 < n ? c.starts[j + 1] - c.sizes[i] : m.size();
            m.insert(to, r);
            return "moved record " + std::to_string(i) + " to " + std::to_string(j);
        }
        case 10: { // a cut, inside a record or at a record's start
            size_t at = rng() % 2 ? c.starts[i]
                                  : sizeof(RecHeader) + rng() % (m.size() - sizeof(RecHeader));
            m.resize(at);
            return "cut at " + std::to_string(at);
        }
        default: { // a splice: the bytes up to one place, then those from another
            size_t from = rng() % 2 ? c.starts[i]
                                    : sizeof(RecHeader) + rng() % (m.size() - sizeof(RecHeader));
            size_t to = rng() % 2 ? c.starts[j]
                                  : sizeof(RecHeader) + rng() % (m.size() - sizeof(RecHeader));
            m = m.substr(0, from) + m.substr(to);
            return "spliced " + std::to_string(from) + " to " + std::to_string(to);
        }
        }
    }

    std::string seed_;
    CaptureRecords recs_;
};

// How the replay of a mutant ended.
enum class FuzzVerdict {
    Matched,    // status 0: every picture it holds matched
    Shorter,    // status 0 with fewer pictures than the seed, as a shorter recording: the
                // format cannot tell them apart
    Differs,    // status 1, a picture differs
    Refused,    // status 1, refused naming the file
    Incomplete, // status 3
    NoPicture,  // status 4
    Crash,      // a signal, a fatal error or a status of no one's
    Hang,       // killed after the time allowed
    Sanitizer,  // a sanitizer's report
    Accepted,   // status 0 for a capture known to be damaged
    Unnamed,    // a refusal that does not name the file
};

inline const char *fuzz_verdict_name(FuzzVerdict v)
{
    static const char *names[] = {"matched",    "shorter",          "differ",         "refused",
                                  "incomplete", "no picture",       "crash",          "hang",
                                  "sanitizer",  "accepted damaged", "refused unnamed"};
    return names[(int)v];
}

// Whether the verdict is one that must never happen.
inline bool fuzz_verdict_bad(FuzzVerdict v)
{
    return v >= FuzzVerdict::Crash;
}

// The number in "N pictures" of the player's summary line, or -1 without one.
inline long long replay_pictures(const std::string &err)
{
    size_t at = err.rfind(" records played, ");
    if (at == std::string::npos)
        return -1;
    return atoll(err.c_str() + at + strlen(" records played, "));
}

// Judges a replay of mutant (the seed's mutant, played from path): how it ended (exited with
// status, or killed by signal, or timed out) and its standard error.
inline FuzzVerdict judge_replay(const std::string &seed, const std::string &mutant,
                                const std::string &path, bool exited, int status, bool timed_out,
                                const std::string &err)
{
    if (timed_out)
        return FuzzVerdict::Hang;
    if (err.find("Sanitizer") != std::string::npos ||
        err.find("runtime error:") != std::string::npos)
        return FuzzVerdict::Sanitizer;
    if (!exited || err.find("FATAL: ") != std::string::npos)
        return FuzzVerdict::Crash;
    switch (status) {
    case REPLAY_MATCHED: {
        CaptureRecords c = capture_records(mutant);
        std::vector<uint64_t> held = capture_presents(mutant), recorded = capture_presents(seed);
        if (!c.whole || held.empty() || replay_pictures(err) != (long long)held.size())
            return FuzzVerdict::Accepted;
        if (held.size() >= recorded.size())
            return FuzzVerdict::Matched;
        for (size_t i = 0; i < held.size(); i++)
            if (held[i] != recorded[i])
                return FuzzVerdict::Accepted;
        return FuzzVerdict::Shorter;
    }
    case REPLAY_FAILED:
        if (err.find(") differs: ") != std::string::npos)
            return FuzzVerdict::Differs;
        return err.find("replay: " + path) != std::string::npos ||
                       err.find("replay: cannot read " + path) != std::string::npos
                   ? FuzzVerdict::Refused
                   : FuzzVerdict::Unnamed;
    case REPLAY_INCOMPLETE:
        return FuzzVerdict::Incomplete;
    case REPLAY_NO_PICTURE:
        return FuzzVerdict::NoPicture;
    default:
        return FuzzVerdict::Crash;
    }
}
