// A second source of the test programs' own program, with an environment of
// its own: test_main_test.cpp runs the program on one source or the other
// and sees this source's environment set up only when its tests run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace
{

bool in_child()
{
    return std::getenv("QV_TEST_MAIN_CHILD") != nullptr;
}

class SourceEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (in_child())
            std::printf("environment of source_env_test.cpp set up\n");
    }
};

const auto *env = ::testing::AddGlobalTestEnvironment(new SourceEnv);

TEST(SourceEnvChild, Passes)
{
    if (!in_child())
        GTEST_SKIP() << "runs only as a child of TestMain";
    SUCCEED();
}

} // namespace
