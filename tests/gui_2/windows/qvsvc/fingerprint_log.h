// A machine of the test's own for the service's registry values and
// event-log entries, and the texts it logged since a point.
#pragma once

#include "../../../platform/win32/volume_fixture.h"

#include "qv/eventlog/eventlog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace fingerprintfix
{

class LoggedMachine : public volumefix::RegistryMachine
{
protected:
    // The insertion strings of the entries logged after the first `skip`.
    std::vector<std::string> logged(size_t skip = 0)
    {
        std::vector<std::string> texts;
        std::unique_ptr<qv::eventlog::EventLog> log;
        if (!qv::eventlog::EventLog::open(dir_, log).ok())
            return texts;
        std::vector<qv::eventlog::Record> records;
        EXPECT_TRUE(log->read({}, records).ok());
        for (size_t i = skip; i < records.size(); ++i)
            texts.push_back(records[i].strings.empty() ? "" : records[i].strings[0]);
        return texts;
    }
};

} // namespace fingerprintfix
