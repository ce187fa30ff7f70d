// Host records whose bytes the game or the op stream fixes: the texture view's flag byte and the
// sealed copy's magic.
#include <string.h>

#include <gtest/gtest.h>

#include "runtime/nvn_obj.h"
#include "runtime/nvn_ops.h"

static uint8_t flag_byte(const view_t &v)
{
    uint8_t b;
    memcpy(&b, &v, 1);
    return b;
}

TEST(NvnObjView, FlagsFillTheFirstByteFromBitZero)
{
    struct Case {
        void (*set)(view_t *v);
        uint8_t byte;
    } cases[] = {
        {[](view_t *v) { v->set_levels = 1; }, 0x01},  {[](view_t *v) { v->set_layers = 1; }, 0x02},
        {[](view_t *v) { v->set_format = 1; }, 0x04},  {[](view_t *v) { v->set_target = 1; }, 0x08},
        {[](view_t *v) { v->set_swizzle = 1; }, 0x10}, {[](view_t *v) { v->set_dsmode = 1; }, 0x20},
        {[](view_t *v) { v->dsmode = 1; }, 0x40},      {[](view_t *v) { v->dsmode = 3; }, 0xC0},
    };
    for (const Case &c : cases) {
        view_t v;
        memset(&v, 0, sizeof v);
        c.set(&v);
        EXPECT_EQ(flag_byte(v), c.byte);
    }
}

TEST(NvnObjCopyPrefix, MagicIsTheTextCmdcopyAndAZero)
{
    uint64_t magic = COPY_MAGIC;
    EXPECT_EQ(memcmp(&magic, "CMDCOPY", 8), 0);
}
