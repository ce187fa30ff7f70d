// The replay player of --replay: plays a capture of ours (runtime/replay.h) back through the
// graphics back end the configuration chooses, writes "replay-<n>.png" beside the capture's own
// pictures and compares each presented picture's hash with the recorded one.
#pragma once

// How a replay ended, its process's exit status. The capture format has no end marker, so a
// capture cut exactly at a record boundary plays as a shorter one.
enum : int {
    REPLAY_MATCHED = 0,    // every record played, and every picture (at least one) matches
    REPLAY_FAILED = 1,     // refused or damaged, a picture differs or could not be written
    REPLAY_INCOMPLETE = 3, // the file ends inside a record: played up to there, and all matched
    REPLAY_NO_PICTURE = 4, // every record played, but none presented a picture to compare
};

// Plays the capture folder (or its "log.bin"); one of the statuses above.
int replay_main(const char *dir);
