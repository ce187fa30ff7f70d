// Call capture: the frames it keeps and the ones it discards, the file format read back by a
// reader of its own, the limits of records and files, and the files it must not overwrite.
#include <dirent.h>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/callcap.h"
#include "runtime/platform/platform.h"
#include "tests/support/callcap_file.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"

// Runs call capture in child processes and checks the files and messages it leaves. A case hands
// the child its settings; the child starts capture, adds records, closes a frame by giving its
// number and duration, and finishes capture before a folder or file is read. Checks made inside
// the child reach the parent through the exit status, while the log text is compared in the
// parent. Frame durations are in nanoseconds, so MS turns milliseconds into them.
static const uint64_t MS = 1000000;

// Names that start with a dot are left out, which drops the entries for the folder itself and its
// parent. A folder that cannot be opened gives an empty set, because the loop tests d before it
// reads. The set is sorted, so comparisons do not depend on the order of readdir.
static std::set<std::string> files_in(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; d && (e = readdir(d));)
        if (e->d_name[0] != '.')
            names.insert(e->d_name);
    if (d)
        closedir(d);
    return names;
}

// A record without blobs, enough to make a frame count as having records.
static void add_one(uint32_t kind)
{
    callcap_add(kind, 1, NULL, 0);
}

TEST(CallCapThreads, ASlowFrameIsWrittenWithItsRecords)
{
    TempDir dir;
    // Neither level of this path exists yet, so capture has to make both before it can write.
    std::string folder = dir / "captures/run";
    ChildResult r = run_with_settings({{"ZYQ_CALLCAP", folder.c_str()}}, [&] {
        callcap_init();
        EXPECT_EQ(callcap_level, 1);
        const char desc[40] = "a forty-byte record";
        // The blobs cover a length that is a multiple of 8, one that needs padding, and an empty
        // one with a null pointer.
        CcBlob three[] = {{desc, sizeof desc}, {"hello", 5}, {NULL, 0}};
        uint64_t range[2] = {0x10000, 3};
        CcBlob two[] = {{&range[0], 8}, {&range[1], 8}};
        uint64_t t0 = callcap_now();
        callcap_add(CC_DESWIZZLE, 1234, three, 3);
        callcap_add(CC_WWQUERY, 56, two, 2);
        // This record has no blobs, and its time is a full clock reading, which must come back
        // unchanged.
        callcap_add(9, t0, NULL, 0);
        callcap_frame(7, 11 * MS);
        callcap_finish();
        std::string path = folder + "/f000007.ccap";
        // The header takes 40 bytes and a record's head 24. A blob takes 8 bytes for its length
        // and then its data rounded up to a multiple of 8: 40 bytes make 48, 5 make 16 and none
        // make 8. The file is 40 + 96 + 56 + 24 = 216 bytes.
        EXPECT_EQ(plat_file_size(path.c_str()), 40 + (24 + 48 + 16 + 8) + (24 + 16 + 16) + 24)
            << "a 5-byte blob takes 16";
        Capture c = read_capture(path);
        EXPECT_EQ(c.hdr.frame, 7u);
        EXPECT_EQ(c.hdr.interval_ns, 11 * MS);
        EXPECT_EQ(c.hdr.nrec, 3u);
        EXPECT_EQ(c.hdr.dropped, 0u);
        // The records are indexed only when there are three, as a shorter list would be read past
        // its end.
        if (c.recs.size() == 3) {
            EXPECT_EQ(c.recs[0].kind, (uint32_t)CC_DESWIZZLE);
            EXPECT_EQ(c.recs[0].ns, 1234u);
            EXPECT_EQ(c.recs[0].tid, (uint32_t)plat_thread_id());
            EXPECT_EQ(c.recs[0].blobs,
                      (std::vector<std::string>{std::string(desc, 40), "hello", ""}));
            EXPECT_EQ(c.recs[1].blobs[0], std::string((const char *)&range[0], 8));
            EXPECT_EQ(c.recs[2].kind, 9u);
            EXPECT_EQ(c.recs[2].ns, t0);
            EXPECT_TRUE(c.recs[2].blobs.empty());
        }
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out;
    // With just the folder set, the message shows the defaults for the threshold, the number of
    // files and the size of a frame.
    EXPECT_EQ(r.err, "[host] callcap: the calls of frames over 10.0 ms to " + folder +
                         " (at most 300 files, 256 MiB a frame)\n");
}

TEST(CallCapThreads, OnlyFramesOverTheThresholdWithRecordsAreWritten)
{
    TempDir dir;
    ChildResult r = run_with_settings({{"ZYQ_CALLCAP", dir.path().c_str()}}, [&] {
        callcap_init();
        add_one(1);
        // Too short to keep, so its record is discarded. Frame 2 is long enough but has nothing
        // recorded, and gets no file either.
        callcap_frame(1, 9 * MS);
        callcap_frame(2, 11 * MS); // the records of frame 1 went with it
        add_one(1);
        // The threshold is exclusive: exactly 10 ms is discarded, and one nanosecond more, in
        // frame 4, is kept.
        callcap_frame(3, 10 * MS);
        add_one(1);
        callcap_frame(4, 10 * MS + 1);
        callcap_finish();
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"f000004.ccap"});
        // A count of 1 shows that the record of the discarded frame 3 was not carried over into
        // frame 4.
        EXPECT_EQ(read_capture(dir / "f000004.ccap").hdr.nrec, 1u);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(CallCapThreads, TheThresholdTakesFractionsOfAMillisecond)
{
    TempDir dir;
    ChildResult r =
        run_with_settings({{"ZYQ_CALLCAP", dir.path().c_str()}, {"ZYQ_CALLCAP_MS", "2.5"}}, [&] {
            callcap_init();
            add_one(1);
            callcap_frame(1, 2 * MS);
            add_one(1);
            callcap_frame(2, 3 * MS);
            callcap_finish();
            EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"f000002.ccap"});
            exit_with_test_result();
        });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("frames over 2.5 ms to "), std::string::npos) << r.err;
}

TEST(CallCapThreads, CaptureStopsAfterTheSetNumberOfFiles)
{
    TempDir dir;
    ChildResult r =
        run_with_settings({{"ZYQ_CALLCAP", dir.path().c_str()}, {"ZYQ_CALLCAP_FILES", "2"}}, [&] {
            callcap_init();
            for (uint64_t frame = 1; frame <= 3; frame++) {
                add_one(1);
                callcap_frame(frame, 20 * MS);
                // Capture turns itself off as soon as the second file is written: the level is 1
                // after frame 1 and 0 after frames 2 and 3. The calls for frame 3 are still made,
                // and must leave no file.
                EXPECT_EQ(callcap_level, frame < 2 ? 1 : 0) << frame;
            }
            callcap_finish();
            EXPECT_EQ(files_in(dir.path()),
                      (std::set<std::string>{"f000001.ccap", "f000002.ccap"}));
            exit_with_test_result();
        });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("[host] callcap: 2 files written, capture off\n"), std::string::npos)
        << r.err;
}

TEST(CallCapThreads, RecordsBeyondTheFrameLimitAreCountedAsDropped)
{
    TempDir dir;
    ChildResult r =
        run_with_settings({{"ZYQ_CALLCAP", dir.path().c_str()}, {"ZYQ_CALLCAP_MB", "1"}}, [&] {
            callcap_init();
            // Two blobs of 400 KiB come to 800 KiB and fit in the limit of 1 MiB; the third would
            // bring the frame to 1200 KiB and is dropped.
            std::string big(400 << 10, 'x');
            CcBlob blob = {big.data(), big.size()};
            for (int i = 0; i < 3; i++)
                callcap_add(CC_DESWIZZLE, 1, &blob, 1);
            callcap_frame(1, 20 * MS);
            add_one(1);
            callcap_frame(2, 20 * MS);
            callcap_finish();
            Capture first = read_capture(dir / "f000001.ccap");
            EXPECT_EQ(first.hdr.nrec, 2u);
            EXPECT_EQ(first.hdr.dropped, 1u);
            // The count of dropped records starts again at zero with the next frame.
            EXPECT_EQ(read_capture(dir / "f000002.ccap").hdr.dropped, 0u);
            exit_with_test_result();
        });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Capture files are replaced atomically, so a file is whole or absent: a file left in the folder
// by an earlier capture, even one torn by a crash mid-write, gives way to the new one, and no
// temporary file stays behind.
TEST(CallCapThreads, AFileOfAnEarlierCaptureIsReplacedWhole)
{
    TempDir dir;
    write_text(dir / "f000003.ccap", "ZYQCCAP1 torn");
    ChildResult r = run_with_settings({{"ZYQ_CALLCAP", dir.path().c_str()}}, [&] {
        callcap_init();
        for (uint64_t frame : {3, 4}) {
            add_one(1);
            callcap_frame(frame, 20 * MS);
        }
        callcap_finish();
    });
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *name : {"f000003.ccap", "f000004.ccap"}) {
        Capture c = read_capture(dir / name);
        EXPECT_EQ(c.hdr.nrec, 1u) << name;
        EXPECT_EQ(c.recs.size(), 1u) << name;
    }
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"f000003.ccap", "f000004.ccap"}));
    EXPECT_EQ(r.err.find("earlier capture"), std::string::npos) << r.err;
}

TEST(CallCapThreads, AFolderThatCannotBeMadeIsLogged)
{
    TempDir dir;
    // A plain file stands where the path needs a folder, so the folder below it cannot be created.
    write_text(dir / "file", "");
    std::string folder = dir / "file/sub";
    ChildResult r = run_with_settings({{"ZYQ_CALLCAP", folder.c_str()}}, [] {
        callcap_init();
        add_one(1);
        callcap_frame(1, 20 * MS);
        callcap_finish();
    });
    // Failing to write a capture is logged and does not end the process with an error.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("[host] callcap: cannot write " + folder + "/f000001.ccap\n"),
              std::string::npos)
        << r.err;
}

TEST(CallCapThreads, OffWithoutAFolderOrWithOneTooLong)
{
    // One character more than the longest name accepted.
    std::string long_name(1024, 'd');
    const struct {
        std::vector<Setting> settings;
        std::string log;
    } cases[] = {
        {{}, ""},
        {{{"ZYQ_CALLCAP", long_name.c_str()}},
         "[host] callcap: the folder name is longer than 1023 characters; off\n"},
    };
    for (const auto &c : cases) {
        ChildResult r = run_with_settings(c.settings, [] {
            callcap_init();
            EXPECT_EQ(callcap_level, 0);
            add_one(1);
            callcap_frame(1, 20 * MS);
            callcap_finish();
            exit_with_test_result();
        });
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.err, c.log);
    }
}
