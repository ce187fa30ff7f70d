// A shared library for the tests that load one by path.
extern "C" int zyq_test_answer(void)
{
    return 42;
}
