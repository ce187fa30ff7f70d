// The game's side of the host movie decoder for tests: movie::Buffer and movie::MediaData
// records, nn::os::SignalEvent, the decoder vtable and the game's own code of every entry, as
// host functions behind a MovieGuest that movie_set_guest binds; and a decoder object whose
// entries are called through the host-function window, as lifted code calls them.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/movie.h"
#include "tests/support/override_window.h"

// A movie::Buffer.
struct MovieBuffer {
    uint64_t base = 0;
    uint64_t capacity = 0;
    int offset = -1;
    int size = -1;
};

// A movie::MediaData: its entries in the order they were first set.
struct MovieMediaData {
    enum Kind { INT, STRING, RECT };
    struct Entry {
        std::string key;
        Kind kind;
        int i;
        int rect[4];
        std::string text;
    };
    std::vector<Entry> entries;

    // The integer of key, -1 when there is none.
    int find_int(const std::string &key) const;
    const Entry *find(const std::string &key) const;
    void set_int(const std::string &key, int value);
    void set_string(const std::string &key, const std::string &text);
};

// A movie::DecoderEvents record over four counters; a null pointer leaves that kind unsignalled.
struct MovieEvents {
    uint64_t event[MOVIE_EVENT_KINDS];
    int count[MOVIE_EVENT_KINDS];

    MovieEvents();
    int input() const { return __atomic_load_n(&count[MOVIE_EV_INPUT], __ATOMIC_ACQUIRE); }
    int output() const { return __atomic_load_n(&count[MOVIE_EV_OUTPUT], __ATOMIC_ACQUIRE); }
    int format() const { return __atomic_load_n(&count[MOVIE_EV_FORMAT], __ATOMIC_ACQUIRE); }
    int error() const { return __atomic_load_n(&count[MOVIE_EV_ERROR], __ATOMIC_ACQUIRE); }
};

// A call of the game's own code of an entry.
struct MovieOriginalCall {
    int entry;
    uint64_t x[6];
};

// What the game's own code of entry n answers in x0.
inline uint64_t movie_original_result(int entry)
{
    return 0x6A3E0000u + (uint64_t)entry;
}

// Registers the fakes and binds them, once; the first call comes before the registry is sealed
// (that is, before the first rt_call of the process).
const MovieGuest &movie_fakes_bind(void);
// The events signalled so far, in order, as the addresses of their counters.
std::vector<uint64_t> movie_fake_signals(void);
// The calls of the game's own code so far.
std::vector<MovieOriginalCall> movie_fake_originals(void);

// The window slots of the decoder's 22 override records.
OverrideWindow movie_override_window(void);

// A movie::Decoder object of the game.
class MovieObject
{
  public:
    explicit MovieObject(const OverrideWindow &window) : window_(window) {}
    uint64_t addr() const { return (uint64_t)(uintptr_t)words_; }
    uint64_t word(int i) const { return words_[i]; }

    // The entry on this object with the arguments that follow it; returns x0.
    uint64_t call(int entry, std::initializer_list<uint64_t> args = {}) const;
    uint64_t call(const char *symbol, std::initializer_list<uint64_t> args = {}) const;

    void construct(int type = MOVIE_TYPE_VP9, int format = MOVIE_FORMAT_NV12) const;
    uint64_t configure(int w, int h, const char *mime = "video/x-vnd.on2.vp9") const;
    uint64_t register_events(MovieEvents *events) const;
    // Acquires an input buffer: its index, or -1.
    int acquire_input() const;
    // Acquires an input buffer, copies data into it and sends it; the status of the send.
    uint64_t send(const std::vector<uint8_t> &data, int64_t time, unsigned flags = 0) const;
    // Acquires an output: its index (-1 when none is ready), time and flags.
    int acquire_output(int64_t *time = nullptr, unsigned *flags = nullptr) const;
    uint64_t release_output(int index) const;
    // Waits until the worker has nothing to do; the test fails after 10 s.
    void wait_quiet() const;

  private:
    const OverrideWindow &window_;
    uint64_t words_[2] = {};
};
