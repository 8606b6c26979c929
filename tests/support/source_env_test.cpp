// A second source of the test programs' own program, with an environment of
// its own and one that a header declares: test_main_test.cpp runs the program
// on one source or the other and sees both set up only when this source's
// tests run.
#include "header_env.h"

#include <cstdio>

QVTEST_ENVIRONMENT(new header_env::HeaderEnv);

namespace
{

class SourceEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (header_env::in_child())
            std::printf("environment of source_env_test.cpp set up\n");
    }
};

const auto *env = ::testing::AddGlobalTestEnvironment(new SourceEnv);

// Disabled, as TestMain's own child tests are: run only in its children.
TEST(DISABLED_SourceEnvChild, Passes)
{
    SUCCEED();
}

} // namespace
