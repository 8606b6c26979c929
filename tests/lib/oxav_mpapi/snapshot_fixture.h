// The library over the test transport of snapshot_driver.h: started over a
// scripted control device, then talking to the scripted driver, with the
// fixture's array modules bound and one session open without a snapshot.
#pragma once

#include "fake_dsm.h"
#include "snapshot_driver.h"

#include <gtest/gtest.h>

namespace snapfix
{

// The library started over a scripted control device, its transport the
// fixture driver's, the fixture's modules bound, one session open without a
// snapshot.
class Library : public testing::Test
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_SESSION();
        dsm.iocmd = [](const std::string &module, uint32_t command, void *, int32_t) -> uint32_t {
            return module == "Mpx" && command == 12 ? 0 : OXS_STATUS_UNKNOWN_COMMAND;
        };
        qvmp_StatusMsg_t s;
        ASSERT_EQ(qvmp_Initialize(0, nullptr, &s), 0);
        MpapiState()->transport = Driver::transport;
        MpapiLamBind(Modules::ops());
        ASSERT_EQ(qvmp_SessionOpen(0, &session, QVMP_SESSION_NO_SNAPSHOT, 0, &s), 0);
    }
    void TearDown() override
    {
        qvmp_StatusMsg_t s;
        if (session)
            qvmp_SessionClose(session, 0, 0, &s);
        MpapiLamBind(nullptr);
        qvmp_CleanUp(0, 0, &s);
    }

    void populate(uint32_t n, uint32_t paths, bool qrt = false) { driver.populate(n, paths, qrt); }

    fakedsm::FakeDsm dsm;
    Driver driver;
    qvmp_Session_t *session = nullptr;
};

} // namespace snapfix
