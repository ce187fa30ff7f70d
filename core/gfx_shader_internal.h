// The shader manager's own parts: requests and their identity (gfx_shader_request), the
// translator children (gfx_shader_service), translated modules and the disk cache
// (gfx_shader_module), stored requests (gfx_shader_records), and the caches and queues that
// tie them together (gfx_shader).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "runtime/gfx.h"

// A translated shader.
struct GfxShader {
    uint8_t iid[32];
    int stage;
    int owned; // a private load: freed by gfx_shader_release_private
    uint32_t *spirv;
    uint32_t words;
    GfxShaderRes *res[4];
    int nres[4];
    GfxShaderIo in[32], out[32];
    uint32_t in_mask, out_mask;
    int builtin_in;
    uint32_t slot_m, slot_texs, slot_imgs;
    GfxShader *retired_next; // the list of shaders memory no longer keeps
};

// --- the caches and queues (core/gfx_shader) --------------------------------------------------

// The host facts changed: shaders translated before are not used for new requests.
void sh_memory_host_changed(void);

// --- requests (core/gfx_shader_request) --------------------------------------------------------

// The head of a request in its canonical form: the program's code and constant buffer 1
// follow it. The request id is the SHA-256 of the whole, so every byte is defined.
typedef struct ShReqHead {
    char magic[4]; // "ZSRQ"
    uint32_t stage;
    uint32_t prog_len;      // bytes of the program (header and instructions)
    uint32_t c1_len;        // bytes of constant buffer 1
    uint32_t xfb_stride;    // bytes of a transform feedback record, 0 for none
    uint8_t xfb_words[128]; // its attribute words, ended by a 0 byte
    GfxShaderAnswers a;
} ShReqHead;

typedef struct ShRequest {
    std::string blob; // head, program, constant buffer 1
    uint8_t iid[32];
} ShRequest;

// The request of one stage's code (the arguments of gfx_shader_get); 0 when the code is empty.
int sh_request_make(int stage, const void *ctl, const void *code, uint32_t len, const void *c1,
                    const GfxShaderAnswers *a, ShRequest *out);
// A request from its stored bytes: 0 unless they hold a whole request.
int sh_request_parse(const void *blob, size_t n, ShRequest *out);
const ShReqHead *sh_request_head(const ShRequest *r);
// The translator's request line (with its line feed) for the job whose files are stem + ".code"
// and its results in folder.
std::string sh_request_line(const ShRequest *r, const std::string &folder, const std::string &stem);
// The name of the disk cache entry of a request id under the current host facts and
// translator: 64 hexadecimal digits.
std::string sh_request_cache_name(const uint8_t iid[32]);
// The first 16 digits of an id, for log lines.
std::string sh_request_short(const uint8_t iid[32]);

// --- the translator children (core/gfx_shader_service) -----------------------------------------

// Sends one line (ended by its line feed) to a translator child and reads its reply line into
// reply (cut to cap - 1 bytes, no line feed): 1 when it answered. A child that ends, stalls
// past the time limit or breaks the protocol is stopped; the next call starts another.
int sh_service_call(const std::string &line, char *reply, size_t cap);
// How many children may run at once: at least the default, at least jobs; 0 goes back to the
// default and stops the idle children beyond it.
void sh_service_jobs(int jobs);
// The default number of children, which is also the number of background translators.
int sh_service_default_jobs(void);
// What identifies the translator program (its path, size and time of change), for the disk
// cache's names; empty while it is missing.
const std::string &sh_service_identity(void);

// --- modules and the disk cache (core/gfx_shader_module) ---------------------------------------

// A shader from the translator's results: the SPIR-V bytes and the report's JSON text, whose
// notes are logged under name when with_notes is set. NULL when they do not describe a usable
// module (why goes to the log).
GfxShader *sh_module_build(const uint8_t iid[32], int stage, const std::string &spirv,
                           const std::string &report, const std::string &name, int with_notes);
void sh_module_free(GfxShader *sh);
// The disk cache's folder (created on first use), ending without a separator.
const std::string &sh_cache_dir(void);
// The shader of the entry name holds for request iid of the stage (-1 when only the id is
// known: then the request is not at hand to translate it again); NULL when there is none or it
// is damaged, which is logged.
GfxShader *sh_cache_load(const std::string &name, const uint8_t iid[32], int stage);
// Writes an entry whole, or leaves none.
void sh_cache_store(const std::string &name, const uint8_t iid[32], int stage,
                    const std::string &spirv, const std::string &report);

// --- stored requests (core/gfx_shader_records) -------------------------------------------------

// A request was answered: it is stored when requests are being recorded.
void sh_records_note(const ShRequest *r);
// The stored request of an id: 1 with out filled.
int sh_records_find(const uint8_t iid[32], ShRequest *out);
