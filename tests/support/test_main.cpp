// The entry of the test programs.
#include <stdlib.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace
{

// Names the copies of the modules each test makes, in this process and in the translator
// processes it starts, after the test (the translator's ModuleCopies, tools/module_digests.py).
class ModuleCopyNames : public testing::EmptyTestEventListener
{
    void OnTestStart(const testing::TestInfo &test) override
    {
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        std::ranges::replace(name, '/', '_');
        setenv("TULQ_TEST_MODULE_NAME", name.c_str(), 1);
    }
};

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (getenv("TULQ_TEST_MODULE_COPIES") != nullptr)
        testing::UnitTest::GetInstance()->listeners().Append(new ModuleCopyNames);
    return RUN_ALL_TESTS();
}
