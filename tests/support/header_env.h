// An environment a header declares for the sources that include it, each of
// which registers it (qvtest/environment.h): source_env_test.cpp does, and
// test_main_test.cpp, which does not include it, sees it set up once in a run
// of that source's tests and not in a run of its own.
#pragma once

#include "qvtest/environment.h"

#include <cstdio>
#include <cstdlib>

namespace header_env
{

inline bool in_child()
{
    return std::getenv("QV_TEST_MAIN_CHILD") != nullptr;
}

class HeaderEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (in_child())
            std::printf("environment of header_env.h set up\n");
    }
};

} // namespace header_env
