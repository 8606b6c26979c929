// The main of every test program: runs the tests (of one source with
// --qv_source=FILE), and exits with qvtest::kSkippedExit when none failed but
// one was skipped for want of what it needs, so that CTest reports the
// program as skipped, not passed.
#include "qvtest/require.h"
#include "qvtest/source.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace qvtest
{
namespace
{
std::atomic<bool> g_unmet{false};
} // namespace

void note_unmet_requirement()
{
    g_unmet = true;
}

bool requirement_unmet()
{
    return g_unmet;
}

namespace
{

const char *base_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// True when a test of `file` (a __FILE__) is to run in this run; known once
// RUN_ALL_TESTS has filtered the tests, before it sets up the environments.
bool source_runs(const char *file)
{
    const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite &suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo &test = *suite.GetTestInfo(t);
            if (test.should_run() && std::strcmp(test.file(), file) == 0)
                return true;
        }
    }
    return false;
}

class SourceEnvironment : public ::testing::Environment
{
public:
    SourceEnvironment(::testing::Environment *env, const char *file) : env_(env), file_(file) {}
    ~SourceEnvironment() override { delete env_; }
    void SetUp() override
    {
        std::string name = base_name(file_);
        bool source = name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0;
        active_ = !source || source_runs(file_);
        if (active_)
            env_->SetUp();
    }
    void TearDown() override
    {
        if (active_)
            env_->TearDown();
    }

private:
    ::testing::Environment *env_;
    const char *file_;
    bool active_ = false;
};

} // namespace

::testing::Environment *environment_of_source(::testing::Environment *env, const char *file)
{
    return new SourceEnvironment(env, file);
}

bool select_source(const char *file)
{
    const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
    std::string others;
    int mine = 0;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite &suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo &test = *suite.GetTestInfo(t);
            if (std::strcmp(base_name(test.file()), file) == 0)
                ++mine;
            else
                others += std::string(others.empty() ? "" : ":") + suite.name() + "." + test.name();
        }
    }
    if (mine == 0) {
        std::fprintf(stderr, "no test of %s in this program\n", file);
        return false;
    }
    // The filter's negative patterns follow its first '-'; the other
    // sources' tests join them.
    if (!others.empty()) {
        std::string filter = GTEST_FLAG_GET(filter);
        filter += (filter.find('-') == std::string::npos ? "-" : ":") + others;
        GTEST_FLAG_SET(filter, filter);
    }
    return true;
}

} // namespace qvtest

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--qv_source=", 12) == 0 && !qvtest::select_source(argv[i] + 12))
            return 1;
    int status = RUN_ALL_TESTS();
    if (status == 0 && qvtest::requirement_unmet())
        return qvtest::kSkippedExit;
    return status;
}
