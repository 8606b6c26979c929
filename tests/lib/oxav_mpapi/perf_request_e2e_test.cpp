// The cooked performance request on a booted default machine with the
// multipath driver (--mpio), sampling every second: a loaded volume cooks to
// numbers, the newest sample is persisted beside the library and served back
// from the file, switching the service empties the file whatever the
// switches say, and a request that asks for it posts the cooked-data event
// to a waiter on the driver's queue. The devices admit administrators only.
#include "manage_machine.h"

#include "oxav_mpapi/driver_events.h"
#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/mpapi_perf.h"
#include "oxav_mpapi/qvxml.h"

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

namespace perf_request_e2e_test
{

namespace
{

std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class PerfMachine : public managefix::Machine
{
protected:
    static void SetUpTestSuite() { StartMachine("PERFHOST"); }
    void SetUp() override
    {
        managefix::Machine::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        unsetenv("MPAPI_DISABLE_READPMIXML");
        unsetenv("MPAPI_DISABLE_WRITEPMIXML");
        persisted_ = machine_ + "/fs/C/Program Files/OXA/Quorvanel/quorvanel_pmi.txt";
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            GetSetPerfSvc off = service();
            off.bEnable = 0;
            GetSetPerfSvc scratch{};
            PerfSetService(&off, &s_, &scratch);
        }
        qvmp_PMIConsolidatedPerfDataFree(&data_);
        qvmp_OutBufFreeLists(&out_);
        unsetenv("MPAPI_DISABLE_READPMIXML");
        unsetenv("MPAPI_DISABLE_WRITEPMIXML");
        managefix::Machine::TearDown();
    }
    GetSetPerfSvc service()
    {
        GetSetPerfSvc p{};
        p.ver = MPX_PERF_OP_SNAPSHOTS;
        uint32_t st = 0;
        EXPECT_EQ(
            DsmExtensionCommand(MpapiLibraryDriverHandle(), "Mpx", MP_IOCMD_GET_PERF_SVC, &p, sizeof p, &st),
            0);
        return p;
    }
    // Sampling every second, ten samples kept, as a client switches it.
    void sample_every_second()
    {
        GetSetPerfSvc on = service(), scratch{};
        on.bEnable = 1;
        on.iMsecInt = 1000;
        on.nSamples = 10;
        ASSERT_EQ(PerfSetService(&on, &s_, &scratch), 0) << std::hex << s_.errNo;
        ASSERT_TRUE(eventually([&] { return service().iCurRaw >= 2; }, std::chrono::seconds(20)));
    }
    // Slot 6 on a fresh snapshot for sample `index`.
    int cooked(uint32_t index, uint32_t flags)
    {
        qvmp_PMIConsolidatedPerfDataFree(&data_);
        qvmp_OutBufFreeLists(&out_);
        qvmp_StatusMsg_t refresh;
        EXPECT_EQ(qvmp_SessionRefresh(session_, &refresh), 0);
        qvmp_InBuf_t in{};
        in.cmd = QVMP_PERF_REQUEST_CMD;
        in.setVal = index;
        in.xtraSetVal[0] = flags;
        qvmp_ConfigId_t id{};
        using Op = int (*)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_InBuf_t *, qvmp_OutBuf_t *,
                           PMIConsolidatedPerfData *, qvmp_StatusMsg_t *);
        return reinterpret_cast<Op>(qvmp_PvtExportedFuncs.qvmp_PvtPerfGetCooked)(session_, &id, &in, &out_,
                                                                                 &data_, &s_);
    }
    const VolCookedData *volume(const char *name) const
    {
        for (uint32_t v = 0; v < data_.nVols; ++v)
            if (strcmp(data_.vols[v].pseudoDevName, name) == 0)
                return &data_.vols[v];
        return nullptr;
    }

    std::string persisted_;
    qvmp_StatusMsg_t s_{};
    PMIConsolidatedPerfData data_{};
    qvmp_OutBuf_t out_{};
};

TEST_F(PerfMachine, SwitchingTheServiceEmptiesTheFileEvenWithWritingDisabled)
{
    std::ofstream(persisted_) << "7:stale";
    sample_every_second();
    EXPECT_EQ(read_all(persisted_), "0:There's no Data\n");
    // The first sample has no sample before it: the volumes are there, their
    // data is not yet.
    ASSERT_EQ(cooked(1, PMI_FLAG_COOKED), 0) << s_.data;
    EXPECT_EQ(data_.nVols, 0u);
    EXPECT_EQ(data_.nRawVols, 6u);
}

TEST_F(PerfMachine, ALoadedVolumeCooksToNumbersAndTheNewestIsServedFromTheFile)
{
    setenv("MPAPI_DISABLE_READPMIXML", "0", 1);
    setenv("MPAPI_DISABLE_WRITEPMIXML", "0", 1);
    sample_every_second();
    const VolCookedData *loaded = nullptr;
    uint32_t index = 0;
    ASSERT_TRUE(eventually(
        [&] {
            run_simctl({"io", machine_, "--disk", "0", "--size", "1M"}, {}, std::chrono::seconds(30));
            index = service().iCurRaw;
            if (cooked(index, PMI_FLAG_COOKED) != 0)
                return false;
            loaded = volume("harddisk0");
            return loaded && loaded->TotIOsSec != QVMP_PERF_NO_SAMPLES && loaded->TotIOsSec != 0;
        },
        std::chrono::seconds(30)))
        << s_.data;
    EXPECT_EQ(data_.nVols, 6u);
    EXPECT_EQ(data_.index, index);
    EXPECT_EQ(data_.blkSizeBytes, 512u);
    EXPECT_EQ(data_.perfSvcsInfo.iMsecInt, 1000u);
    EXPECT_NE(loaded->WrVolBlksSec, QVMP_PERF_NO_SAMPLES);
    EXPECT_NE(loaded->WrAveRT, QVMP_PERF_NO_SAMPLES);
    ASSERT_EQ(loaded->nPaths, 4u);
    EXPECT_EQ(loaded->paths[0].bThpLatSupp, 1u);
    EXPECT_EQ(std::vector<uint32_t>(data_.DescLatBucks, data_.DescLatBucks + 3),
              (std::vector<uint32_t>{1000, 10000, 100000}));

    // The newest sample was written as "<index>:<base64>"...
    std::string text = read_all(persisted_);
    std::string head = std::to_string(index) + ":";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 80);
    std::string b64 = text.substr(head.size());
    std::vector<uint8_t> doc(b64.size());
    size_t n = OxavUtilBase64ToUchar(b64.c_str(), b64.size(), doc.data(), doc.size());
    std::string xml(doc.begin(), doc.begin() + static_cast<long>(n));
    EXPECT_NE(xml.find("qvmp_pvtGetCooked_t_cmd"), std::string::npos);
    EXPECT_NE(xml.find("harddisk0"), std::string::npos);

    // ...and the next request for that index is answered from it: a record
    // persisted under the index in its place comes back.
    ASSERT_EQ(cooked(index, PMI_FLAG_COOKED), 0) << s_.data;
    ASSERT_GT(data_.nVols, 0u);
    snprintf(data_.vols[0].pseudoDevName, sizeof data_.vols[0].pseudoDevName, "persisted0");
    ASSERT_EQ(PmiPersistWrite(&data_, 0), 0);
    ASSERT_EQ(cooked(index, PMI_FLAG_COOKED), 0) << s_.data;
    EXPECT_NE(volume("persisted0"), nullptr) << "served from the file";
}

TEST_F(PerfMachine, AskingForTheEventPostsItToAWaiter)
{
    sample_every_second();
    bool seen = false;
    uint8_t arguments[24] = {};
    uint32_t index = 0;
    ASSERT_TRUE(eventually(
        [&] {
            auto waiter = std::async(std::launch::async, [&] {
                EventWaitRequest wait{};
                wait.eventId = MPX_NOTIFY_EVENT_PERF_DATA_COOKED;
                wait.argumentLength = sizeof arguments;
                wait.timeout = 3;
                IocmdPacket packets[2] = {
                    {IOCMD_PACKET_INOUT, 0, reinterpret_cast<uintptr_t>(&wait), sizeof wait, 0},
                    {IOCMD_PACKET_OUTPUT, 0, reinterpret_cast<uintptr_t>(arguments), sizeof arguments, 0}};
                uint32_t st = 0;
                return DsmWaitEvent(packets, &st) == 0 && st == 0;
            });
            // Neither switch is set: nothing is written, the event still
            // goes out for the newest sample.
            index = service().iCurRaw;
            int r = cooked(index, PMI_FLAG_COOKED | PMI_FLAG_NOTIFY);
            seen = waiter.get();
            return r == 0 && seen && data_.index == index;
        },
        std::chrono::seconds(30)));
    uint64_t stamp;
    uint32_t words[4];
    memcpy(&stamp, arguments, 8);
    memcpy(words, arguments + 8, sizeof words);
    EXPECT_EQ(stamp, data_.timeStamp);
    EXPECT_EQ(words[0], index);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], 1u);
    EXPECT_EQ(words[3], 0u);
    EXPECT_EQ(read_all(persisted_), "0:There's no Data\n") << "writing stays off";
}

} // namespace
} // namespace perf_request_e2e_test
