// The product service's event-log entries as a test reads them: the texts
// it logged on a machine, and a machine of the test's own for its registry
// values and entries.
#pragma once

#include "../../../platform/win32/volume_fixture.h"

#include "qv/eventlog/eventlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace servicelog
{

// The insertion strings of the service's entries in the machine's log, of
// one category when `category` is not 0, oldest first.
inline std::vector<std::string> texts(const std::string &machine, uint16_t category = 0)
{
    std::vector<std::string> out;
    std::unique_ptr<qv::eventlog::EventLog> log;
    if (!qv::eventlog::EventLog::open(machine, log).ok())
        return out;
    std::vector<qv::eventlog::Record> records;
    EXPECT_TRUE(log->read({}, records).ok());
    for (const qv::eventlog::Record &record : records)
        if (record.source == "OxaQuorvanelService" && (category == 0 || record.category == category))
            out.push_back(record.strings.empty() ? "" : record.strings[0]);
    return out;
}

class LoggedMachine : public volumefix::RegistryMachine
{
protected:
    // The texts logged after the first `skip`.
    std::vector<std::string> logged(size_t skip = 0)
    {
        std::vector<std::string> all = texts(dir_);
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(skip, all.size())),
                                        all.end());
    }
};

} // namespace servicelog
