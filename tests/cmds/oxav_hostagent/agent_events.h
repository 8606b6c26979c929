// The entries of the agent's event source in this process's machine.
#pragma once

#include "qv/eventlog/eventlog.h"
#include "qv/machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agentevents
{

// The texts of the entries of "OxaQuorvanelManagementComponent".
inline std::vector<std::string> Texts()
{
    std::vector<std::string> texts;
    std::unique_ptr<qv::eventlog::EventLog> log;
    if (!qv::eventlog::EventLog::open(qv::machine_dir(), log).ok())
        return texts;
    qv::eventlog::ReadOptions options;
    options.source = "OxaQuorvanelManagementComponent";
    std::vector<qv::eventlog::Record> records;
    EXPECT_TRUE(log->read(options, records).ok());
    for (const auto &r : records)
        texts.push_back(r.strings.empty() ? std::string() : r.strings[0]);
    return texts;
}

} // namespace agentevents
