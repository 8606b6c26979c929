// A run of qvinstall's parts in this process: a fresh machine directory, the
// options of a command line parsed into the table, and the console output
// captured.
#pragma once

#include "qvinstall.h"

#include "../../platform/registry/temp_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class QvInstallRun : public testing::Test
{
protected:
    void TearDown() override
    {
        QvInstallResetOptions();
        QvInstallCloseLog();
        QvInstallIndent[0] = '\0';
    }
    // The parser's result for "qvinstall WORDS...".
    int parse(std::vector<std::string> words)
    {
        QvInstallResetOptions();
        words.insert(words.begin(), "qvinstall");
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        return CliParseOptions(static_cast<int>(words.size()), argv.data(), QvInstallOptionTable);
    }
    // What `run` printed on standard output, and its result in *result.
    template <typename Fn> std::string captured(Fn run, int *result)
    {
        testing::internal::CaptureStdout();
        *result = run();
        return testing::internal::GetCapturedStdout();
    }
    TempMachine machine;
};
