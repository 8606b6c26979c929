// A fresh machine directory for one test: created empty, bound with
// qv::set_machine_dir, removed with everything in it afterwards.
#pragma once

#include "qv/machine.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

class TempMachine
{
public:
    TempMachine()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-machine-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        dir_ = templ;
        qv::set_machine_dir(dir_);
    }
    ~TempMachine()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempMachine(const TempMachine &) = delete;
    TempMachine &operator=(const TempMachine &) = delete;

    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};
