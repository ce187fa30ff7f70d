// Call-capture files read back for the tests: the header and every record with its blobs,
// failing the test where the layout is wrong.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/callcap.h"
#include "tests/support/temp_dir.h"

struct CapRecord {
    uint32_t kind;
    uint64_t ns;
    uint32_t tid;
    std::vector<std::string> blobs;
};

struct Capture {
    CcFileHdr hdr;
    std::vector<CapRecord> recs;
};

// Reads a capture file back, failing the test where its layout is wrong: the magic, the padding
// of every blob with zero bytes, and nothing after the last record.
inline Capture read_capture(const std::string &path)
{
    std::string data = read_text(path);
    Capture c = {};
    size_t at = 0;
    auto take = [&](void *out, size_t n) {
        bool ok = at + n <= data.size();
        if (ok)
            memcpy(out, data.data() + at, n);
        at += n;
        return ok;
    };
    if (!take(&c.hdr, sizeof c.hdr)) {
        ADD_FAILURE() << path << " holds no header";
        return c;
    }
    EXPECT_EQ(std::string(c.hdr.magic, 8), "ZYQCCAP1");
    for (uint64_t i = 0; i < c.hdr.nrec; i++) {
        CcRec rec;
        if (!take(&rec, sizeof rec)) {
            ADD_FAILURE() << path << " ends inside record " << i;
            return c;
        }
        EXPECT_EQ(rec.pad, 0u);
        CapRecord r = {rec.kind, rec.ns, rec.tid, {}};
        for (uint32_t b = 0; b < rec.nblob; b++) {
            uint64_t n = 0;
            if (!take(&n, sizeof n) || at + n > data.size()) {
                ADD_FAILURE() << path << " ends inside a blob of record " << i;
                return c;
            }
            r.blobs.push_back(data.substr(at, n));
            std::string pad(((n + 7) & ~7ull) - n, '\0');
            at += n;
            EXPECT_EQ(data.substr(at, pad.size()), pad) << "the padding of a blob";
            at += pad.size();
        }
        c.recs.push_back(r);
    }
    EXPECT_EQ(at, data.size()) << "bytes after the last record of " << path;
    return c;
}
