// Six-axis sensor fusion.
//
// The orientation R is kept with orthonormal rows; its third row is the pad's up direction in
// the world frame. Each sample rotates R by the gyroscope's rate over the time step (R = R E,
// with E the rotation about the rate's axis) after adding a small turn that pulls the up
// direction toward the measured gravity, but only while the pad is close to free of other
// acceleration. Rounding drift is removed by re-orthonormalising after every step.
#include "runtime/input.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "core/plat_once.h"
#include "core/rt_core.h"
#include "runtime/platform/platform.h"

struct MotionFusion {
    PlatMutex lock;
    MotionState ring[MOTION_RING]; // sample k in slot k mod MOTION_RING, k counted from 0
    uint64_t produced;
    uint64_t last_ns; // 0 before the first sample
    double R[3][3];
    double angle[3]; // revolutions
    int restart;
};

// The step assumed when time stamps are missing, out of order or too far apart.
static const double STEP_DEFAULT_S = 0.004, STEP_MAX_S = 0.05;
static const uint64_t STALE_NS = 200000000;
// How far the acceleration may be from 1 g for it to count as gravity, and how strongly it pulls.
static const double GRAVITY_TOLERANCE = 0.15, GRAVITY_GAIN = 0.5;
// Below this magnitude an acceleration says nothing about which way is up.
static const double FREE_FALL_G = 0.5;
static const double TINY_TURN = 1e-12;

typedef double Vec[3];

static double dot(const Vec a, const Vec b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

static double length(const Vec a)
{
    return sqrt(dot(a, a));
}

static void cross(const Vec a, const Vec b, Vec out)
{
    Vec r = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    memcpy(out, r, sizeof r);
}

static void normalise(Vec a)
{
    double n = length(a);
    if (n > 0)
        for (int i = 0; i < 3; i++)
            a[i] /= n;
}

MotionFusion *motion_new(void)
{
    MotionFusion *m = (MotionFusion *)calloc(1, sizeof *m);
    if (!m)
        rt_fatal("motion: out of memory");
    m->restart = 1;
    return m;
}

static PlatOnce global_once;
static MotionFusion *global;

static void global_create(void)
{
    global = motion_new();
}

MotionFusion *motion_global(void)
{
    plat_once(&global_once, global_create);
    return global;
}

static double step_seconds(const MotionFusion *m, uint64_t now)
{
    if (!m->last_ns || now <= m->last_ns)
        return STEP_DEFAULT_S;
    double dt = (double)(now - m->last_ns) / 1e9;
    return dt > STEP_MAX_S ? STEP_DEFAULT_S : dt;
}

// R's rows become x, up × x and up, with x the axis least aligned with up made perpendicular.
static void align_to_gravity(MotionFusion *m, const double acc[3])
{
    Vec up = {0, 0, 1};
    double n = length(acc);
    if (n > FREE_FALL_G)
        for (int i = 0; i < 3; i++)
            up[i] = -acc[i] / n;
    normalise(up);
    Vec seed = {1, 0, 0};
    if (fabs(up[0]) > 0.9) {
        seed[0] = 0;
        seed[1] = 1;
    }
    double along = dot(seed, up);
    Vec x = {seed[0] - along * up[0], seed[1] - along * up[1], seed[2] - along * up[2]};
    normalise(x);
    memcpy(m->R[0], x, sizeof x);
    cross(up, x, m->R[1]);
    memcpy(m->R[2], up, sizeof up);
    memset(m->angle, 0, sizeof m->angle);
    m->restart = 0;
}

// R = R E, E the rotation by theta about the unit axis k.
static void rotate(MotionFusion *m, const Vec k, double theta)
{
    double K[3][3] = {{0, -k[2], k[1]}, {k[2], 0, -k[0]}, {-k[1], k[0], 0}};
    double s = sin(theta), c = 1 - cos(theta), E[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double k2 = K[i][0] * K[0][j] + K[i][1] * K[1][j] + K[i][2] * K[2][j];
            E[i][j] = (i == j) + s * K[i][j] + c * k2;
        }
    double R[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            R[i][j] = m->R[i][0] * E[0][j] + m->R[i][1] * E[1][j] + m->R[i][2] * E[2][j];
    memcpy(m->R, R, sizeof R);
}

static void orthonormalise(MotionFusion *m)
{
    Vec r2, r0, r1;
    memcpy(r2, m->R[2], sizeof r2);
    normalise(r2);
    double along = dot(m->R[0], r2);
    for (int i = 0; i < 3; i++)
        r0[i] = m->R[0][i] - along * r2[i];
    normalise(r0);
    cross(r2, r0, r1);
    memcpy(m->R[0], r0, sizeof r0);
    memcpy(m->R[1], r1, sizeof r1);
    memcpy(m->R[2], r2, sizeof r2);
}

static void integrate(MotionFusion *m, const double acc[3], const double gyro[3], double dt)
{
    Vec w = {gyro[0], gyro[1], gyro[2]};
    double n = length(acc);
    if (fabs(n - 1) < GRAVITY_TOLERANCE) {
        Vec a = {acc[0] / n, acc[1] / n, acc[2] / n}, pull;
        cross(m->R[2], a, pull);
        for (int i = 0; i < 3; i++)
            w[i] += GRAVITY_GAIN * pull[i];
    }
    double rate = length(w), theta = rate * dt;
    if (theta < TINY_TURN)
        return;
    Vec k = {w[0] / rate, w[1] / rate, w[2] / rate};
    rotate(m, k, theta);
    orthonormalise(m);
}

static void sample_store(MotionFusion *m, const double acc[3], const double gyro[3], double dt)
{
    MotionState *s = &m->ring[m->produced % MOTION_RING];
    memset(s, 0, sizeof *s);
    s->delta_ns = (int64_t)(dt * 1e9);
    s->sampling = (int64_t)m->produced + 1;
    for (int i = 0; i < 3; i++) {
        double revs = gyro[i] / (2 * M_PI);
        s->acc[i] = (float)acc[i];
        s->gyro[i] = (float)revs;
        m->angle[i] += revs * dt;
        s->angle[i] = (float)m->angle[i];
    }
    for (int col = 0; col < 3; col++)
        for (int row = 0; row < 3; row++)
            s->dir[col * 3 + row] = (float)m->R[row][col];
    s->attributes = 1;
    m->produced++;
}

void motion_feed(MotionFusion *m, const double acc[3], const double gyro[3], uint64_t now)
{
    plat_mutex_lock(&m->lock);
    double dt = step_seconds(m, now);
    m->last_ns = now;
    if (m->restart)
        align_to_gravity(m, acc);
    else
        integrate(m, acc, gyro, dt);
    sample_store(m, acc, gyro, dt);
    plat_mutex_unlock(&m->lock);
}

int motion_read(MotionFusion *m, MotionState *out, int max, uint64_t now)
{
    if (max <= 0)
        return 0;
    plat_mutex_lock_shared(&m->lock);
    int n = 0;
    if (m->produced && !(now >= m->last_ns && now - m->last_ns >= STALE_NS)) {
        uint64_t avail = m->produced < (uint64_t)MOTION_RING ? m->produced : (uint64_t)MOTION_RING;
        n = (int)((uint64_t)max < avail ? (uint64_t)max : avail);
        for (int i = 0; i < n; i++)
            out[i] = m->ring[(m->produced - 1 - (uint64_t)i) % MOTION_RING];
    }
    plat_mutex_unlock_shared(&m->lock);
    return n;
}

void motion_restart(MotionFusion *m)
{
    plat_mutex_lock(&m->lock);
    m->restart = 1;
    plat_mutex_unlock(&m->lock);
}
