// The provider on the booted default machine: the multipath driver sampling
// every second under a load of simctl io on harddisk0, each cooked sample of
// private slot 6 handed to UpdateWindowsPerfCounters of the provider library
// as the host agent loads it, until its volume instance counts read bytes.
#include "../../../cmds/zarvomt/zarvomt_machine.h"

#include "perfmon_pmi_prvdr/pmi_counters.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/mpapi_perf.h"
#include "oxav_mpapi/mpapi_tables.h"
#include "oxav_mpapi/mpx_perf_records.h"
#include "oxav_mpapi/qvmp_perf.h"
#include "qv/perf_file.h"
#include "qvwin/libloaderapi.h"

namespace pmi_provider_e2e_test
{

namespace
{

using UpdateFn = void (*)(const PMIConsolidatedPerfData *);
using CleanupFn = void (*)(void);
using CookedFn = int (*)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_InBuf_t *, qvmp_OutBuf_t *,
                         PMIConsolidatedPerfData *, qvmp_StatusMsg_t *);

// "Read bytes/s for all bin sizes" of the volume set.
constexpr uint32_t kReadBytesPerSecond = 5;

class ProviderMachine : public zarvomttest::ZarvomtMachine
{
protected:
    static void SetUpTestSuite() { StartDefault(0); }
    static void TearDownTestSuite()
    {
        if (qvtest::is_root()) {
            qvmp_StatusMsg_t s;
            GetSetPerfSvc off{}, scratch{};
            off.ver = MPX_PERF_OP_SNAPSHOTS;
            PerfSetService(&off, &s, &scratch);
            qvmp_CleanUp(0, 0, &s);
        }
        Stop();
    }
    void TearDown() override
    {
        if (cleanup_)
            cleanup_();
        qvmp_PMIConsolidatedPerfDataFree(&data_);
        qvmp_OutBufFreeLists(&out_);
        qvmp_StatusMsg_t s;
        if (session_)
            qvmp_SessionClose(session_, 0, 0, &s);
    }
    // A cooked sample of the newest snapshot, as the agent's perf thread asks.
    int cooked(uint32_t index)
    {
        qvmp_PMIConsolidatedPerfDataFree(&data_);
        qvmp_OutBufFreeLists(&out_);
        qvmp_StatusMsg_t s;
        if (qvmp_SessionRefresh(session_, &s) != 0)
            return -1;
        qvmp_InBuf_t in{};
        in.cmd = QVMP_PERF_REQUEST_CMD;
        in.setVal = index;
        in.xtraSetVal[0] = PMI_FLAG_COOKED;
        qvmp_ConfigId_t id{};
        return reinterpret_cast<CookedFn>(qvmp_PvtExportedFuncs.qvmp_PvtPerfGetCooked)(session_, &id, &in,
                                                                                       &out_, &data_, &s);
    }
    // The newest snapshot's index.
    static uint32_t newest()
    {
        GetSetPerfSvc p{};
        p.ver = MPX_PERF_OP_SNAPSHOTS;
        uint32_t st = 0;
        DsmExtensionCommand(MpapiLibraryDriverHandle(), "Mpx", MP_IOCMD_GET_PERF_SVC, &p, sizeof p, &st);
        return p.iCurRaw;
    }
    static uint64_t read_bytes(const std::string &volume)
    {
        for (const qv::perf::ProcessView &process : qv::perf::read_all())
            for (const qv::perf::SetView &set : process.sets)
                if (set.guid == qv::perf::guid_text(PmiVolumeSetGuid))
                    for (const qv::perf::InstanceView &instance : set.instances)
                        if (instance.name == volume)
                            for (const auto &[id, value] : instance.values)
                                if (id == kReadBytesPerSecond)
                                    return value;
        return 0;
    }

    qvmp_Session_t *session_ = nullptr;
    PMIConsolidatedPerfData data_{};
    qvmp_OutBuf_t out_{};
    CleanupFn cleanup_ = nullptr;
};

TEST_F(ProviderMachine, SamplesUnderALoadShowReadBytesInTheVolumesCounter)
{
    // As machine create installs it beside the management library.
    HMODULE provider = LoadLibraryA("C:\\Program Files\\OXA\\Quorvanel\\OxavPerfmonPmiPrvdr.dll");
    ASSERT_NE(provider, nullptr);
    auto update = reinterpret_cast<UpdateFn>(GetProcAddress(provider, "UpdateWindowsPerfCounters"));
    cleanup_ = reinterpret_cast<CleanupFn>(GetProcAddress(provider, "CleanupWindowsPerfCounters"));
    ASSERT_TRUE(update && cleanup_);

    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_Initialize(0, nullptr, &s), 0) << std::hex << s.errNo;
    GetSetPerfSvc on{}, scratch{};
    on.ver = MPX_PERF_OP_SNAPSHOTS;
    ASSERT_EQ(PerfSetService(&on, &s, &scratch), 0) << std::hex << s.errNo;
    on = scratch;
    on.bEnable = 1;
    on.iMsecInt = 1000;
    on.nSamples = 10;
    ASSERT_EQ(PerfSetService(&on, &s, &scratch), 0) << std::hex << s.errNo;
    ASSERT_EQ(qvmp_SessionOpen(0, &session_, QVMP_SESSION_NO_SNAPSHOT, 0, &s), 0) << s.errNo;

    uint64_t bytes = 0;
    EXPECT_TRUE(eventually(
        [&] {
            // simctl io writes and reads back what it wrote.
            run_simctl({"io", machine_, "--disk", "0", "--size", "1M"}, {}, std::chrono::seconds(30));
            if (cooked(newest()) != 0 || !data_.bGotCookedData)
                return false;
            update(&data_);
            bytes = read_bytes("harddisk0");
            return bytes != 0;
        },
        std::chrono::seconds(40)));
    EXPECT_NE(bytes, 0u);
    EXPECT_EQ(bytes % 512, 0u) << "blocks counted as 512 bytes";
}

} // namespace

} // namespace pmi_provider_e2e_test
