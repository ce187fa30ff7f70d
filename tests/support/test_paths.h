// The folders of the clone and of its build, where the tests find the programs they run and the
// files they read, and the files the tests build. Only test_paths.cpp knows them: the text of every
// other test file is then the same in every clone, so the compiler cache serves a fresh clone in
// another folder.
#pragma once

#include <string>

// The build folder of the test program (runtime/zyq, translator/zyq_xlate, test-tmp below it).
const std::string &test_build_dir();
// The tests' data folder (tests/data of the clone).
const std::string &test_data_dir();
// The clone's own folder (tools/ and tests/ below it).
const std::string &test_source_dir();

// The libraries and files that the runtime's tests build beside the test program, where the
// tests load them or hand them to the program they run.
const char *test_answer_lib();
const char *test_rdoc_lib();
const char *test_ffx_lib();
// A FidelityFX API library that lacks ffxDispatch.
const char *test_ffx_broken_lib();
const char *test_mod_lib();
const char *test_window_driver_lib();
// The movie probe's folder: its RomFS image (romfs.bin) and the files packed in it (src/).
const char *test_movie_romfs();
