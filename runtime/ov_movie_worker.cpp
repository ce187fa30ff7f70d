// The decode worker of a host movie decoder and the pacing of its pictures. The worker takes the
// oldest pending input, decodes it with libvpx outside the decoder's lock and converts the first
// picture into a free output frame as NV12. Decoded pictures wait until the movie clock reaches
// their time, counted from the first picture handed after the queues were last reset; at each
// present the next due picture goes to the game, and pictures that fell more than one and a half
// frame intervals behind are dropped so that the movie keeps its time.
#include <string.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/ov_movie_internal.h"

enum { PROGRESS_FRAMES = 600, ERRORS_LOGGED = 4, ERROR_DETAIL_CAP = 160 };

static uint64_t (*g_clock)(void) = kern_now_ns;
static int g_pace = -1; // 0 every picture at the next tick, 1 paced, -1 ZYQ_MOVIE_PACE not read

// --- clock and pacing switch ---------------------------------------------------------------------

void movie_set_clock(uint64_t (*clock)(void))
{
    __atomic_store_n(&g_clock, clock ? clock : kern_now_ns, __ATOMIC_RELEASE);
}

uint64_t movie_clock_now(void)
{
    return __atomic_load_n(&g_clock, __ATOMIC_ACQUIRE)();
}

void movie_set_pace(int on)
{
    __atomic_store_n(&g_pace, on < 0 ? -1 : on > 0, __ATOMIC_RELEASE);
}

static int paced(void)
{
    int on = __atomic_load_n(&g_pace, __ATOMIC_ACQUIRE);
    if (on < 0) {
        const char *v = cfg_get("ZYQ_MOVIE_PACE");
        on = !(v && !strcmp(v, "0"));
        __atomic_store_n(&g_pace, on, __ATOMIC_RELEASE);
        rt_log("movie: ZYQ_MOVIE_PACE %s: %s", v ? v : "(unset)",
               on ? "pictures keep the movie's time" : "every picture at the next present");
    }
    return on;
}

// --- the worker ----------------------------------------------------------------------------------

// One input taken for decoding, and what became of it.
typedef struct Job {
    Pending in;
    const uint8_t *data; // the input's bytes
    int target;          // the output frame of its picture, -1 without data
    uint8_t *frame;
    uint64_t gen;
    int w, h;
    // Results.
    vpx_codec_err_t error;
    char detail[ERROR_DETAIL_CAP];
    int pictures;
    int bad; // a picture of another format or size than configured
    unsigned bad_w, bad_h, bad_fmt;
    uint64_t ns;
} Job;

// Output frames an input needs: one for its picture, one for the end-of-stream marker. After the
// end of stream an input is returned unread and needs none.
static int frames_needed_locked(const Movie *m, const Pending *in)
{
    if (m->eos_in)
        return 0;
    return (in->size > 0) + ((in->flags & MOVIE_FLAG_EOS) != 0);
}

static int frames_free_locked(const Movie *m)
{
    int n = 0;
    for (int i = 0; i < OUT_BUFS; i++)
        n += !m->out_held[i];
    return n;
}

static int frame_take_locked(Movie *m)
{
    for (int i = 0; i < OUT_BUFS; i++) {
        if (!m->out_held[i]) {
            m->out_held[i] = 1;
            return i;
        }
    }
    // frames_needed_locked reserved it before the job was taken.
    rt_fatal("movie: no free output frame for a decoded picture");
}

int movie_job_waiting_locked(const Movie *m)
{
    return m->started && m->vpx_live && m->npending > 0 &&
           frames_free_locked(m) >= frames_needed_locked(m, &m->pending[0]);
}

static void job_take_locked(Movie *m, Job *j)
{
    memset(j, 0, sizeof *j);
    j->in = m->pending[0];
    m->npending--;
    memmove(m->pending, m->pending + 1, sizeof(Pending) * (size_t)m->npending);
    if (m->eos_in)
        j->in.size = 0; // the movie has ended: returned unread
    j->target = -1;
    if (j->in.size > 0) {
        j->target = frame_take_locked(m);
        j->frame = m->out[j->target];
        j->data = m->in[j->in.index] + j->in.offset;
    }
    j->gen = m->gen;
    j->w = m->w;
    j->h = m->h;
    m->busy = 1;
}

// Copies the I420 picture into an NV12 frame of w x h: the luma rows, then the chroma rows with
// U and V interleaved.
static void to_nv12(const vpx_image_t *img, uint8_t *frame, int w, int h)
{
    for (int y = 0; y < h; y++)
        memcpy(frame + (size_t)y * w, img->planes[0] + (ptrdiff_t)y * img->stride[0], (size_t)w);
    uint8_t *uv = frame + (size_t)w * h;
    for (int r = 0; r < h / 2; r++) {
        const uint8_t *u = img->planes[1] + (ptrdiff_t)r * img->stride[1];
        const uint8_t *v = img->planes[2] + (ptrdiff_t)r * img->stride[2];
        uint8_t *row = uv + (size_t)r * w;
        for (int i = 0; i < w / 2; i++) {
            row[2 * i] = u[i];
            row[2 * i + 1] = v[i];
        }
    }
}

static void job_picture(Job *j, const vpx_image_t *img)
{
    j->pictures++;
    if (img->fmt != VPX_IMG_FMT_I420 || img->d_w != (unsigned)j->w || img->d_h != (unsigned)j->h) {
        if (!j->bad) {
            j->bad_w = img->d_w;
            j->bad_h = img->d_h;
            j->bad_fmt = (unsigned)img->fmt;
        }
        j->bad = 1;
    } else if (j->pictures == 1) {
        to_nv12(img, j->frame, j->w, j->h);
    }
}

// Outside the lock: the decoder's context and the job's buffers are the worker's while busy.
static void job_decode(Movie *m, Job *j)
{
    if (j->in.size <= 0)
        return;
    uint64_t t0 = kern_now_ns();
    j->error = vpx_codec_decode(&m->vpx, j->data, (unsigned)j->in.size, NULL, 0);
    if (j->error == VPX_CODEC_OK) {
        vpx_codec_iter_t iter = NULL;
        while (const vpx_image_t *img = vpx_codec_get_frame(&m->vpx, &iter))
            job_picture(j, img);
    } else {
        const char *detail = vpx_codec_error_detail(&m->vpx);
        snprintf(j->detail, sizeof j->detail, "%s",
                 detail ? detail : vpx_codec_err_to_string(j->error));
    }
    j->ns = kern_now_ns() - t0;
}

static void decoded_append_locked(Movie *m, int index, unsigned flags, int64_t time)
{
    m->decoded[m->ndecoded++] = {index, flags, time};
}

static void frame_queue_locked(Movie *m, const Job *j)
{
    if (j->pictures >= 2)
        rt_log("movie: %d frames from one input at %lld us, the first kept", j->pictures,
               (long long)j->in.time);
    if (!m->format_sent) {
        m->format_sent = 1;
        movie_owe(m, MOVIE_EV_FORMAT);
    }
    m->out_bytes[j->target] = movie_frame_bytes(j->w, j->h);
    decoded_append_locked(m, j->target, 0, j->in.time);
    m->st.frames++;
    if (m->st.frames % PROGRESS_FRAMES == 0)
        rt_log("movie: %llu frames, decode %.2f ms per frame (max %.2f)",
               (unsigned long long)m->st.frames, movie_ms_per_frame(&m->st),
               movie_ms(m->st.max_ns));
}

static void error_note_locked(Movie *m)
{
    m->st.errors++;
    m->last_error = ST_ERROR;
    movie_owe(m, MOVIE_EV_ERROR);
}

// What a job gave, under the lock; returns 1 when the movie cannot go on.
static int job_deliver_locked(Movie *m, const Job *j)
{
    m->in_free[m->nin_free++] = j->in.index;
    movie_owe(m, MOVIE_EV_INPUT);
    if (j->in.size <= 0)
        return 0;
    m->st.decode_ns += j->ns;
    if (j->ns > m->st.max_ns)
        m->st.max_ns = j->ns;
    if (j->bad) {
        // The stream changed its layout (a new resolution, or another sampling): the output
        // frames cannot hold it, so this movie ends here; the game sees an error and the end.
        m->out_held[j->target] = 0;
        error_note_locked(m);
        rt_log("movie: VP9 picture of %ux%u (image format %#x) at %lld us differs from the "
               "configured %dx%d I420; the movie ends here",
               j->bad_w, j->bad_h, j->bad_fmt, (long long)j->in.time, j->w, j->h);
        return 1;
    }
    if (j->error == VPX_CODEC_OK && j->pictures > 0) {
        frame_queue_locked(m, j);
        return 0;
    }
    m->out_held[j->target] = 0;
    if (j->error != VPX_CODEC_OK) {
        error_note_locked(m);
        if (m->st.errors <= ERRORS_LOGGED)
            rt_log("movie: VP9 decode error on a %d-byte frame at %lld us: %s", j->in.size,
                   (long long)j->in.time, j->detail);
    }
    return 0;
}

static void end_of_stream_locked(Movie *m, int64_t time)
{
    m->eos_in = 1;
    int marker = frame_take_locked(m);
    m->out_bytes[marker] = 0;
    decoded_append_locked(m, marker, MOVIE_FLAG_EOS, time);
    rt_log("movie: end of stream after %llu frames (decode %.2f ms per frame, max %.2f, %llu "
           "errors)",
           (unsigned long long)m->st.frames, movie_ms_per_frame(&m->st), movie_ms(m->st.max_ns),
           (unsigned long long)m->st.errors);
}

void movie_worker(void *arg)
{
    Movie *m = (Movie *)arg;
    plat_mutex_lock(&m->mu);
    for (;;) {
        while (!m->quit && !movie_job_waiting_locked(m))
            plat_cond_wait(&m->work, &m->mu);
        if (m->quit)
            break;
        Job job;
        job_take_locked(m, &job);
        plat_mutex_unlock(&m->mu);
        job_decode(m, &job);
        plat_mutex_lock(&m->mu);
        m->busy = 0;
        plat_cond_broadcast(&m->idle);
        if (m->gen != job.gen)
            continue; // a quiesce or the destruction came: nothing of the job is wanted
        int broken = job_deliver_locked(m, &job);
        if (!m->eos_in && (broken || job.in.flags & MOVIE_FLAG_EOS))
            end_of_stream_locked(m, job.in.time);
    }
    plat_mutex_unlock(&m->mu);
}

// --- pacing --------------------------------------------------------------------------------------

static void decoded_pop_locked(Movie *m)
{
    m->ndecoded--;
    memmove(m->decoded, m->decoded + 1, sizeof(Ready) * (size_t)m->ndecoded);
}

static void hand_locked(Movie *m, const Ready *r)
{
    m->ready[m->nready++] = *r;
    m->st.handed++;
    movie_owe(m, MOVIE_EV_OUTPUT);
}

// A picture's place on the movie's timeline, in nanoseconds from the time origin.
static uint64_t offset_of(const Movie *m, int64_t time)
{
    return time > m->pts0 ? (uint64_t)(time - m->pts0) * 1000 : 0;
}

// Drops the oldest picture while the next one is due and the oldest fell more than one and a
// half of their interval behind.
static void drop_late_locked(Movie *m, uint64_t now)
{
    while (m->ndecoded >= 2 && m->t0 && !(m->decoded[0].flags & MOVIE_FLAG_EOS) &&
           !(m->decoded[1].flags & MOVIE_FLAG_EOS)) {
        uint64_t first = offset_of(m, m->decoded[0].time);
        uint64_t second = offset_of(m, m->decoded[1].time);
        if (now < m->t0 + second)
            return;
        if (now - (m->t0 + first) <= (second - first) * 3 / 2)
            return;
        m->out_held[m->decoded[0].index] = 0;
        m->st.dropped++;
        decoded_pop_locked(m);
        plat_cond_signal(&m->work);
    }
}

void movie_release_due_locked(Movie *m, uint64_t now)
{
    if (!m->ndecoded)
        return;
    if (!paced()) {
        for (int i = 0; i < m->ndecoded; i++)
            hand_locked(m, &m->decoded[i]);
        m->ndecoded = 0;
        return;
    }
    drop_late_locked(m, now);
    Ready first = m->decoded[0];
    if (!(first.flags & MOVIE_FLAG_EOS)) {
        if (!m->t0) {
            m->t0 = now;
            m->pts0 = first.time;
        }
        if (now < m->t0 + offset_of(m, first.time))
            return;
    }
    decoded_pop_locked(m);
    hand_locked(m, &first);
}
