// Movie playback: the game's movie::Decoder objects of type VP9 run on host decoders (libvpx on a
// worker thread per decoder), whose pictures are handed to the game at the pace of the movie's
// timestamps against the game's presents. What the present path, the frame pacing and the movie
// probe ask of them.
#pragma once

#include <stdint.h>

#include "runtime/cpu.h"

// The game's codes: the decoder type and output format that run on the host, and the
// end-of-stream flag of input and output buffers.
enum {
    MOVIE_TYPE_VP9 = 3,
    MOVIE_FORMAT_NV12 = 3,
    MOVIE_FLAG_EOS = 4,
};

// The decoder's events, in the order of the game's movie::DecoderEvents record.
enum { MOVIE_EV_INPUT, MOVIE_EV_OUTPUT, MOVIE_EV_FORMAT, MOVIE_EV_ERROR, MOVIE_EVENT_KINDS };

// The methods of movie::Decoder that the host replaces, indexing movie_symbols and
// MovieGuest.orig.
enum {
    MOVIE_CTOR,
    MOVIE_D2,
    MOVIE_D0,
    MOVIE_CONFIGURE,
    MOVIE_REGISTER_EVENTS,
    MOVIE_GET_OUTPUT_FORMAT,
    MOVIE_START,
    MOVIE_STOP,
    MOVIE_RESET,
    MOVIE_FLUSH,
    MOVIE_ACQUIRE_INPUT,
    MOVIE_GET_INPUT,
    MOVIE_SEND_INPUT,
    MOVIE_ACQUIRE_OUTPUT,
    MOVIE_GET_OUTPUT,
    MOVIE_GET_OUTPUT_SIZE,
    MOVIE_RELEASE_OUTPUT,
    MOVIE_GET_LAST_ERROR,
    MOVIE_GET_OUTPUT_MD,
    MOVIE_GET_OUTPUT_BUFFER_FORMAT,
    MOVIE_ENTRIES
};

// The mangled guest symbols of the entries.
extern const char *const movie_symbols[MOVIE_ENTRIES];

// The counters of one host decoder.
typedef struct MovieStats {
    uint64_t frames;    // pictures decoded and queued (one per input that gave a picture)
    uint64_t decode_ns; // total time of the decode jobs that carried data
    uint64_t max_ns;    // the longest such job
    uint64_t errors;    // inputs that libvpx refused, and pictures of another layout
    uint64_t dropped;   // pictures dropped by the pacing to keep time
    uint64_t handed;    // entries handed to the game, end-of-stream markers included
} MovieStats;

// The guest functions the host decoders call, as guest addresses.
typedef struct MovieGuest {
    uint64_t signal_event;        // nn::os::SignalEvent(nn::os::EventType*)
    uint64_t buf_set_range;       // movie::Buffer::SetRange(int, int)
    uint64_t buf_set_data;        // movie::Buffer::SetDataAndCapacity(void*, unsigned long)
    uint64_t buf_base;            // movie::Buffer::Base() const
    uint64_t buf_capacity;        // movie::Buffer::Capacity() const
    uint64_t md_find_int32;       // movie::MediaData::FindInt32(char const*, int*) const
    uint64_t md_find_string;      // movie::MediaData::FindString(char const*, char const**) const
    uint64_t md_set_int32;        // movie::MediaData::SetInt32(char const*, int)
    uint64_t md_set_rect;         // movie::MediaData::SetRect(char const*, int, int, int, int)
    uint64_t md_set_string;       // movie::MediaData::SetString(char const*, char const*)
    uint64_t vptr;                // the movie::Decoder vtable + 16, word 0 of a constructed object
    uint64_t orig[MOVIE_ENTRIES]; // the game's own code of each entry
} MovieGuest;

// Once per presented frame, on the presenting guest thread: hands the pictures whose time has
// come and signals the game's events through cpu, whose argument registers it overwrites.
void movie_tick(Cpu *cpu);
// 1 while a host decoder lives.
int movie_playing(void);
// The counters of the decoder of guest object obj; 0 when it has none.
int movie_stats(uint64_t obj, MovieStats *out);
// 1 when the worker of obj's decoder has nothing to do now (also when there is no decoder).
int movie_quiet(uint64_t obj);
// Replaces the movie clock (nanoseconds); NULL restores the kernel's common clock.
void movie_set_clock(uint64_t (*clock)(void));
// 0 hands every decoded picture at the next tick, a positive value paces them by their
// timestamps; a negative value makes the next decision read ZYQ_MOVIE_PACE again.
void movie_set_pace(int on);
// Binds the guest functions from a record instead of the loader's symbols.
void movie_set_guest(const MovieGuest *guest);
