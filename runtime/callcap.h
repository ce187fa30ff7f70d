// Call capture: while capture is on, instrumented code adds timed records to the current frame;
// a frame that took longer than the threshold is written by the writer thread "callcap" as one
// file "f%06llu.ccap" (frame number) into the capture folder. Capture stops by itself after a
// number of files.
//
// A file, little-endian: a CcFileHdr, then nrec records, each a CcRec followed by its nblob
// blobs; a blob is a uint64 byte count n, the n bytes and zero bytes up to a multiple of 8.
#pragma once

#include <stdint.h>

// The record kinds written in this program.
enum { CC_DESWIZZLE = 2, CC_WWQUERY = 4 };

typedef struct CcFileHdr {
    char magic[8]; // "ZYQCCAP1", no terminating zero
    uint64_t frame;
    uint64_t interval_ns; // the frame's display interval
    uint64_t nrec;
    uint64_t dropped; // records of the frame that were not kept
} CcFileHdr;

typedef struct CcRec {
    uint32_t kind;
    uint32_t nblob;
    uint64_t ns;  // a duration or a stamp, as the adding code chose
    uint32_t tid; // kernel thread id of the adding thread
    uint32_t pad;
} CcRec;

// One blob of a record.
typedef struct CcBlob {
    const void *p;
    uint64_t n;
} CcBlob;

// Nonzero while capture is on; adding code tests it before it measures.
extern int callcap_level;

// Reads ZYQ_CALLCAP (the folder; unset is off), ZYQ_CALLCAP_MS, ZYQ_CALLCAP_MB and
// ZYQ_CALLCAP_FILES, and starts capture and its writer.
void callcap_init(void);
// Appends a record with nb blobs to the current frame.
void callcap_add(uint32_t kind, uint64_t ns, const CcBlob *blobs, int nb);
// Ends a frame: hands its records to the writer when the interval is over the threshold, else
// discards them.
void callcap_frame(uint64_t frame, uint64_t interval_ns);
// At exit: ends capture and waits up to 5 s for the writer.
void callcap_finish(void);
// The monotonic clock in ns, for the adding code's stamps.
uint64_t callcap_now(void);
