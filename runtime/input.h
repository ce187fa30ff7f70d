// The console's six-axis sensor state and the fusion that fills it from a host pad's raw motion
// samples: an orientation integrated from the gyroscope and pulled toward gravity by the
// accelerometer, with the 64 newest states kept in a ring for the six-axis overrides to copy.
//
// One writer (the pad polling) feeds an instance while any number of readers read it; each
// instance has its own lock.
#pragma once

#include <stdint.h>

enum { MOTION_RING = 64 };

// The console's format, written to guest memory as it is.
typedef struct MotionState {
    int64_t delta_ns;    // time step of this sample
    int64_t sampling;    // sample number, 1 for the first
    float acc[3];        // acceleration in g
    float gyro[3];       // rotation rate in revolutions per second
    float angle[3];      // rotation per axis since the last realignment, in revolutions
    float dir[9];        // the columns of the orientation matrix
    uint32_t attributes; // 1: connected
    uint32_t reserved;
} MotionState;

static_assert(sizeof(MotionState) == 96, "the console's six-axis sensor state");

typedef struct MotionFusion MotionFusion;

// A new instance, which realigns to gravity on its first sample; never freed. Fatal when out of
// memory.
MotionFusion *motion_new(void);
// The process-wide instance, created once on first use.
MotionFusion *motion_global(void);
// Adds a sample taken at now (kernel clock, ns): acceleration in g, rotation rate in rad/s.
void motion_feed(MotionFusion *m, const double acc[3], const double gyro[3], uint64_t now);
// Copies up to max of the newest samples into out, newest first; 0 before the first sample and
// once the newest is 200 ms old or more at now.
int motion_read(MotionFusion *m, MotionState *out, int max, uint64_t now);
// The next sample realigns the orientation to gravity and zeroes the rotation totals.
void motion_restart(MotionFusion *m);
