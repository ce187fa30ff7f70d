// The replay player of --replay: plays a capture of ours (runtime/replay.h) back through the
// graphics back end the configuration chooses, writes "replay-<n>.png" beside the capture's own
// pictures and compares each presented picture's hash with the recorded one.
#pragma once

// Plays the capture folder (or its "log.bin"): 0 when every record was played and every picture
// matches the recorded one, 1 when the capture was refused or a picture differs.
int replay_main(const char *dir);
