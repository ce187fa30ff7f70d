#include "tests/support/test_paths.h"

// Function-local, so that namespace-scope constants of other files may be built from them
// whatever the order in which the files' constants are initialised.
const std::string &test_build_dir()
{
    static const std::string dir = ZYQ_BUILD_DIR;
    return dir;
}

const std::string &test_data_dir()
{
    static const std::string dir = ZYQ_TEST_DATA;
    return dir;
}

const std::string &test_source_dir()
{
    static const std::string dir = ZYQ_SOURCE_DIR;
    return dir;
}

const char *test_answer_lib()
{
    return ZYQ_TEST_ANSWER_LIB;
}

const char *test_rdoc_lib()
{
    return ZYQ_TEST_RDOC_LIB;
}

const char *test_ffx_lib()
{
    return ZYQ_TEST_FFX_LIB;
}

const char *test_ffx_broken_lib()
{
    return ZYQ_TEST_FFX_BROKEN_LIB;
}

const char *test_mod_lib()
{
    return ZYQ_TEST_MOD_LIB;
}

const char *test_window_driver_lib()
{
    return ZYQ_TEST_WINDOW_DRIVER_LIB;
}

const char *test_movie_romfs()
{
    return ZYQ_MOVIE_ROMFS;
}
