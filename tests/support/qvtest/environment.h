// A header shared by several test sources declares its environments' classes
// and leaves their registration to each source that includes it:
//
//   QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
//
// registers a source's own environment (qvtest/source.h), set up only in runs
// of that source's tests, also when the source shares its program or its
// compiled file with others. An environment a header registered itself would
// be set up in every run of the program.
#pragma once

#include "qvtest/source.h"

// Registers `env` (a new ::testing::Environment) as the environment of the
// source this is written in, at namespace scope, under a name of its own.
#define QVTEST_ENVIRONMENT(env)                                                                              \
    [[maybe_unused]] static ::testing::Environment *const QVTEST_NAME_(qvtest_environment_, __COUNTER__) =   \
        ::testing::AddGlobalTestEnvironment(env)
#define QVTEST_NAME_(prefix, n) QVTEST_JOIN_(prefix, n)
#define QVTEST_JOIN_(prefix, n) prefix##n
