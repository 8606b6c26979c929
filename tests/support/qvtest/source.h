// Several test sources may share one program (qv_test_group): CTest runs it
// once per source with --qv_source=FILE, and only that source's tests run.
// A global environment that a source registers is set up only when one of
// that source's tests runs, so that sources sharing a program keep the
// environments they would have in programs of their own. The precompiled
// header every test includes first (test_pch.h) brings this in, so that a
// source's ::testing::AddGlobalTestEnvironment(new Env) is taken through
// environment_of_source with the source's name.
#pragma once

#include <gtest/gtest.h>

namespace qvtest
{

// `env`, set up and torn down only in a run of a test of `file` (the
// __FILE__ of the registering code). An environment registered from a header
// is not a source's: it is set up in every run.
::testing::Environment *environment_of_source(::testing::Environment *env, const char *file);

// Narrows the run to the tests of the source whose file name (without its
// folder) is `file`, within whatever --gtest_filter already selects. False,
// with a message on stderr, when the program has no test of that source.
bool select_source(const char *file);

} // namespace qvtest

#define AddGlobalTestEnvironment(env) AddGlobalTestEnvironment(::qvtest::environment_of_source((env), __FILE__))
