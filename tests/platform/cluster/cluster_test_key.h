// A cluster registry key in a fresh cluster directory, removed afterwards.
#pragma once

#include "qv/cluster/registry.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

class TempClusterKey
{
public:
    explicit TempClusterKey(const std::string &path = "Resources\\T\\Parameters")
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-cluster-XXXXXX";
        // ADD_FAILURE is used because the ASSERT macros return from the function, which a
        // constructor does not allow.
        if (::mkdtemp(templ.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        dir_ = templ;
        // The true asks for the key to be created, with its parents, as the directory is still
        // empty.
        EXPECT_EQ(qv::cluster::open_registry_key(dir_, path, true, &key_), 0);
    }
    ~TempClusterKey()
    {
        // The key is closed before its directory is removed.
        if (key_)
            ClusterRegCloseKey(key_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy would close the same key and remove the same directory a second time.
    TempClusterKey(const TempClusterKey &) = delete;
    TempClusterKey &operator=(const TempClusterKey &) = delete;

    HKEY key() const { return key_; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    HKEY key_ = nullptr;
};
