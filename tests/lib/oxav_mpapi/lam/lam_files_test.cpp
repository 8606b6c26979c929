// The module state files: their paths, locks, readers and writers, and
// their rebuilding from a scripted driver.
#include "lam_fixture.h"

#include "qvwin/windows.h"

#include <stdio.h>

#include "qvwin/crtio.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>

namespace
{

using namespace lamtest;

// Answers commands 61, 63 and 71 from tables.
struct Driver {
    // The extension is an index into kNames, 0 for Mp up to 3 for Mpap. The states show in the
    // file as 0 managed, 1 manage_incomplete, 2 unmanage_incomplete and 3 unmanaged.
    struct Module {
        uint32_t extension;
        const char *name;
        uint32_t state;
    };
    std::vector<Module> modules;
    std::vector<std::pair<std::string, std::string>> generic; // vendor, product
    std::vector<std::pair<std::string, Bytes>> excluded;      // name, identity

    // Every request starts with a 4-byte index. A caller lists a table by counting the index up
    // until 0x8170 marks its end; a command, length or module name that does not fit gives 0x8120.
    uint32_t answer(const std::string &module, uint32_t command, void *data, int32_t length)
    {
        uint8_t *b = static_cast<uint8_t *>(data);
        uint32_t index;
        memcpy(&index, b, 4);
        if (command == 61 && length == 120) {
            uint32_t extension;
            memcpy(&extension, b + 12, 4);
            static const char *const kNames[] = {"Mp", "Mpc", "Mpaa", "Mpap"};
            EXPECT_EQ(module, kNames[extension]);
            uint32_t n = 0;
            // The index counts within one extension, because n grows only on a match. With
            // generic, hitachi and ess under extension 2, index 1 is hitachi wherever the others
            // stand in the table.
            for (const Module &m : modules)
                if (m.extension == extension && n++ == index) {
                    uint32_t one = 1;
                    memcpy(b + 16, &one, 4);
                    snprintf(reinterpret_cast<char *>(b) + 20, 64, "%s", m.name);
                    memcpy(b + 84, &m.state, 4);
                    return 0;
                }
            return 0x8170;
        }
        if (command == 63 && length == 96 && module == "Mpaa") {
            if (index >= generic.size())
                return 0x8170;
            // The vendor takes 8 characters and a terminator at 68 to 76, the product 16 and a
            // terminator at 77 to 93. snprintf cuts longer names so that they stay in their
            // fields.
            snprintf(reinterpret_cast<char *>(b) + 68, 9, "%s", generic[index].first.c_str());
            snprintf(reinterpret_cast<char *>(b) + 77, 17, "%s", generic[index].second.c_str());
            return 0;
        }
        if (command == 71 && length == 136 && module == "Mpaa") {
            if (index >= excluded.size())
                return 0x8170;
            snprintf(reinterpret_cast<char *>(b) + 4, 68, "%s", excluded[index].first.c_str());
            // Copies 64 bytes without looking at the vector's size, so a test must give identities
            // of full length. They fill the block exactly: 72 + 64 is 136.
            memcpy(b + 72, excluded[index].second.data(), 64);
            return 0;
        }
        return 0x8120;
    }
};

class StateFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        // The tables are looked up when a command arrives, so a test can fill or change them after
        // SetUp and between two saves.
        device.dsm.iocmd = [this](const std::string &m, uint32_t c, void *d, int32_t l) {
            return driver.answer(m, c, d, l);
        };
    }
    std::vector<std::string> keys()
    {
        char **k = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(LamReadModuleList(&k, &n), 0u);
        // The strings are copied before the library's array is freed.
        std::vector<std::string> out(k, k + n);
        LamFreeModuleKeys(k, n);
        return out;
    }
    LamDevice device;
    Driver driver;
};

TEST_F(StateFiles, PathsLieInTheExpandedProgramFilesWithoutACommonDirectory)
{
    // This is the directory the fixture creates as its kCommonDir. Each state file has a tmp_ name
    // beside it for writing and an _lck name for locking.
    EXPECT_STREQ(LamLamsFilePath(), "C:\\Program Files\\oxa\\ZarvoCommon\\mpaa.lams");
    EXPECT_STREQ(LamTmpLamsFilePath(), "C:\\Program Files\\oxa\\ZarvoCommon\\tmp_mpaa.lams");
    EXPECT_STREQ(LamLamsLockFilePath(), "C:\\Program Files\\oxa\\ZarvoCommon\\mpaa_lck.lams");
    EXPECT_STREQ(LamExcludedFilePath(), "C:\\Program Files\\oxa\\ZarvoCommon\\mpaa.excluded");
    EXPECT_STREQ(LamTmpExcludedFilePath(), "C:\\Program Files\\oxa\\ZarvoCommon\\tmp_mpaa.excluded");
    EXPECT_STREQ(LamExcludedLockFilePath(), "C:\\Program Files\\oxa\\ZarvoCommon\\mpaa_lck.excluded");
}

TEST_F(StateFiles, SaveWritesTheDriversModulesInExtensionOrderAndLeavesTheFileReadOnly)
{
    // The table is out of order on purpose. Lines follow extensions 0 to 3 and, within one, the
    // driver's own order, so hitachi stays before ess whatever their states.
    driver.modules = {{1, "vortagen", 0}, {2, "generic", 0}, {0, "kald", 0},
                      {2, "hitachi", 3},  {3, "hphsx", 1},   {2, "ess", 2}};
    ASSERT_EQ(LamSaveLamsFile(), 0u);
    // The generic module has no line of its own while it lists no device.
    EXPECT_EQ(device.read("mpaa.lams"),
              "global:version:6.4.0\nmanaged:kald\nmanaged:vortagen\n"
              "unmanaged:hitachi\nunmanage_incomplete:ess\nmanage_incomplete:hphsx\n");
    EXPECT_NE(GetFileAttributesA(LamLamsFilePath()) & FILE_ATTRIBUTE_READONLY, 0u);
    // Only hitachi is left out as unmanaged; modules in either incomplete state still count as
    // keys.
    EXPECT_EQ(keys(), (std::vector<std::string>{"kald", "vortagen", "ess", "hphsx"}));
    // Each generic device gets a line of its own at the place of the generic module, ahead of
    // hitachi. An empty product leaves the closing colon in place.
    driver.generic = {{"ACME", "DISK"}, {"ZETA", ""}};
    // The file is read-only from the first save, and the second must still be able to replace it.
    ASSERT_EQ(LamSaveLamsFile(), 0u);
    EXPECT_EQ(device.read("mpaa.lams"),
              "global:version:6.4.0\nmanaged:kald\nmanaged:vortagen\n"
              "managed:generic:ACME:DISK\nmanaged:generic:ZETA:\nunmanaged:hitachi\n"
              "unmanage_incomplete:ess\nmanage_incomplete:hphsx\n");
    EXPECT_FALSE(std::filesystem::exists(device.common("tmp_mpaa.lams")));
}

TEST_F(StateFiles, ADriverWithoutModulesOrOutOfReachLeavesTheFileUnchanged)
{
    device.write("mpaa.lams", "global:version:6.4.0\nmanaged:kald\n");
    // The driver answers, but each list ends at once. With no module found the save reports
    // 0x0EBAD002 and the old lines stay.
    EXPECT_EQ(LamSaveLamsFile(), 0x0EBAD002u);
    EXPECT_EQ(device.read("mpaa.lams"), "global:version:6.4.0\nmanaged:kald\n");
    driver.modules = {{0, "kald", 3}};
    device.dsm.iocmd = nullptr; // every command refused: the driver did answer
    EXPECT_EQ(LamSaveLamsFile(), 0x0EBAD002u);
    // The excluded list behaves differently: with nothing to list it is still written, holding the
    // version line alone.
    EXPECT_EQ(LamSaveExcludedFile(), 0u);
    EXPECT_EQ(device.read("mpaa.excluded"), "global:version:6.4.0\n");
}

TEST_F(StateFiles, ModuleKeysSkipUnmanagedLongAndEmptyKeys)
{
    // A key of 63 characters is the longest accepted; one of 64 is skipped and not cut short.
    const std::string key64(64, 'k'), key63(63, 'k');
    // Unmanaged kald is skipped, but its manage_incomplete line counts. The generic key ends at
    // its colon, so vendor, product and the carriage return fall away. The overlong line gives
    // nothing, and the "managed:tail" at its end must not be taken for a line of its own. The
    // state word managedx still lets zep through.
    device.write("mpaa.lams", "global:version:6.4.0\nunmanaged:kald\nmanage_incomplete:kald\nmanaged:\n"
                              "managed:" +
                                  key64 + "\nmanaged:" + key63 + "\nmanaged:generic:ACME:DISK\r\n" +
                                  "managed:" + std::string(2000, 'x') + "managed:tail\n" + "managedx:zep\n");
    EXPECT_EQ(keys(), (std::vector<std::string>{"kald", key63, "generic", "zep"}));
    // A file with just the version line is a valid empty list, read with success, unlike a file
    // that is missing or has no bytes.
    device.write("mpaa.lams", "global:version:6.4.0\n");
    EXPECT_TRUE(keys().empty());
    OxavStringList lines{};
    ASSERT_EQ(LamReadLamsFile(&lines), 0u);
    EXPECT_EQ(lines.count, 0u);
    OxavFreeStringList(&lines);
}

TEST_F(StateFiles, AMissingModuleListIsReportedToTheEventLog)
{
    char **k = nullptr;
    // Starts at a nonzero count to show that a failed read resets it to 0.
    uint32_t n = 5;
    EXPECT_EQ(LamReadModuleList(&k, &n), 0x0EBAD008u);
    EXPECT_EQ(n, 0u);
    // A file of zero length gives the same status as a missing one.
    device.write("mpaa.lams", "");
    EXPECT_EQ(LamReadModuleList(&k, &n), 0x0EBAD008u);
    OxavStringList lines{};
    std::filesystem::remove(device.common("mpaa.lams"));
    EXPECT_EQ(LamReadLamsFile(&lines), 0x0EBAD008u);
}

TEST_F(StateFiles, LookupGivesTheStateOfAModuleByItsWholeName)
{
    // Blanks before the state and after the colon do not count, so vortagen is found as unmanaged.
    device.write("mpaa.lams", "global:version:6.4.0\nmanaged:kald\n  unmanaged: vortagen\n"
                              "managed:generic:ACME:DISK\n");
    char state[25];
    EXPECT_EQ(LamLookupLamsEntry("kald", state), 0u);
    EXPECT_STREQ(state, "managed");
    EXPECT_EQ(LamLookupLamsEntry("vortagen", state), 0u);
    EXPECT_STREQ(state, "unmanaged");
    // The name is compared up to the next colon, so generic matches although vendor and product
    // follow it.
    EXPECT_EQ(LamLookupLamsEntry("generic", state), 0u);
    // Three failures have their own codes: a name that is not listed, even if it begins a listed
    // one, a null name, and below a file without any module line.
    EXPECT_EQ(LamLookupLamsEntry("kal", state), 0x0EBAD002u);
    EXPECT_EQ(LamLookupLamsEntry(nullptr, state), 0x0EBAD001u);
    device.write("mpaa.lams", "global:version:6.4.0\n");
    EXPECT_EQ(LamLookupLamsEntry("kald", state), 0x0EBAD007u);
}

TEST_F(StateFiles, ExcludedDevicesGoToTheFileInOrderAndToTheRegistryReversed)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\OxaQuorvanel", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Returns the raw value with its terminators, since the comparisons below depend on the exact
    // number of zero bytes.
    auto value = [&] {
        char buffer[1024];
        DWORD type = 0, size = sizeof buffer;
        EXPECT_EQ(RegQueryValueExA(key, "ExcludedDeviceList", nullptr, &type,
                                   reinterpret_cast<BYTE *>(buffer), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
        return std::string(buffer, size);
    };
    ASSERT_EQ(LamSaveExcludedFile(), 0u);
    EXPECT_EQ(device.read("mpaa.excluded"), "global:version:6.4.0\n");
    // With no device the value is a single zero byte.
    EXPECT_EQ(value(), std::string(1, '\0'));
    Bytes a(64, 0), b(64, 0xAB);
    memcpy(&a[4], "Mpc", 3);
    a[20] = 1;
    driver.excluded = {{"vortagen", a}, {"kald", b}};
    ASSERT_EQ(LamSaveExcludedFile(), 0u);
    // Two digits for each byte: bytes 0 to 7 make the first 16, bytes 8 to 19 the 24 zeros, byte
    // 20 the 01, and bytes 21 to 63 the last 86, 128 in all.
    const std::string hexA = "000000004D706300" + std::string(24, '0') + "01" + std::string(86, '0');
    const std::string lineA = "vortagen:" + hexA;
    std::string hexB;
    for (int i = 0; i < 64; i++)
        hexB += "AB";
    EXPECT_EQ(device.read("mpaa.excluded"), "global:version:6.4.0\n" + lineA + "\nkald:" + hexB + "\n");
    // The last excluded device comes first here. Each entry ends with a zero byte and one more
    // closes the list, which gives the two at the end.
    EXPECT_EQ(value(), "kald:" + hexB + std::string(1, '\0') + lineA + std::string(2, '\0'));
    EXPECT_NE(GetFileAttributesA(LamExcludedFilePath()) & FILE_ATTRIBUTE_READONLY, 0u);
    RegCloseKey(key);
}

TEST_F(StateFiles, AWriterClearsAStaleTemporaryFileAndKeepsTheOldFileWhenItCannotWrite)
{
    device.write("tmp_mpaa.lams", "stale");
    // A read-only leftover is the harder case, because the writer has to get past the attribute
    // before it can use the name.
    ASSERT_EQ(_chmod(LamTmpLamsFilePath(), _S_IREAD), 0);
    // The line array ends with a null pointer; the writer puts the version line in front by
    // itself.
    const char *first[] = {"managed:kald", nullptr};
    ASSERT_EQ(LamWriteLamsFile(first), 0u);
    EXPECT_EQ(device.read("mpaa.lams"), "global:version:6.4.0\nmanaged:kald\n");
    // A temporary name that cannot be a file: the write fails, the old file
    // stays whole and read-only.
    std::filesystem::create_directories(device.common("tmp_mpaa.lams"));
    const char *second[] = {"managed:vortagen", nullptr};
    EXPECT_EQ(LamWriteLamsFile(second), 0x0EBAD008u);
    EXPECT_EQ(device.read("mpaa.lams"), "global:version:6.4.0\nmanaged:kald\n");
    EXPECT_NE(GetFileAttributesA(LamLamsFilePath()) & FILE_ATTRIBUTE_READONLY, 0u);
    // A line that starts with an underscore is not written. The directory left under the other
    // temporary name does not matter, as this file has its own.
    const char *lines[] = {"_hidden", "kald:00", nullptr};
    ASSERT_EQ(LamWriteExcludedFile(lines), 0u);
    EXPECT_EQ(device.read("mpaa.excluded"), "global:version:6.4.0\nkald:00\n");
}

// A child process that holds the shared lock until it is killed.
pid_t HoldShared(int *ready)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        LamLock lock;
        char c = LamLockShared(&lock, LamLamsLockFilePath()) == 0 ? 'y' : 'n';
        if (write(pipefd[1], &c, 1) != 1)
            _exit(2);
        // The child never releases the lock itself; it goes when the process is killed.
        for (;;)
            pause();
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return 0 instead of blocking forever.
    close(pipefd[1]);
    *ready = pipefd[0];
    return child;
}

TEST_F(StateFiles, AWriterWaitsForASharedHolderUntilItIsKilled)
{
    int ready = -1;
    pid_t holder = HoldShared(&ready);
    ASSERT_GT(holder, 0);
    char c = 0;
    ASSERT_EQ(read(ready, &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // Shared between the writer thread and the polling loop below, hence atomic.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const char *lines[] = {"managed:kald", nullptr};
        EXPECT_EQ(LamWriteLamsFile(lines), 0u);
        done = true;
    });
    // While the holder lives the writer must not get through: give it a
    // fair chance to (wrongly) finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    // No test step has made this file yet, so its presence would mean that the writer got past the
    // lock.
    EXPECT_FALSE(std::filesystem::exists(device.common("mpaa.lams")));
    kill(holder, SIGKILL);
    // Reaping makes sure the holder has really ended before the wait for the writer begins.
    waitpid(holder, nullptr, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(done.load());
    writer.join();
    close(ready);
    EXPECT_EQ(device.read("mpaa.lams"), "global:version:6.4.0\nmanaged:kald\n");
}

TEST_F(StateFiles, UnlockedReadersNeverMissTheFileWhileAnotherProcessRewritesIt)
{
    const char *lines[] = {"managed:kald", "managed:vortagen", nullptr};
    // The file must exist with both modules before the fork; from then on each read has to find
    // exactly two keys.
    ASSERT_EQ(LamWriteLamsFile(lines), 0u);
    pid_t writer = fork();
    if (writer == 0) {
        for (int i = 0; i < 1000; i++)
            if (LamWriteLamsFile(lines) != 0)
                _exit(1);
        // _exit keeps the child from running the fixture's cleanup and the rest of the test
        // program on its copy.
        _exit(0);
    }
    ASSERT_GT(writer, 0);
    int status = 0, reads = 0, misses = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // waitpid gives 0 while the writer runs. Once it has ended, the same call reaps it and fills
    // the status checked after the loop.
    while (waitpid(writer, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        char **k = nullptr;
        uint32_t n = 0;
        // A missing file and one seen half written both count as a miss.
        if (LamReadModuleList(&k, &n) != 0 || n != 2)
            misses++;
        LamFreeModuleKeys(k, n);
        reads++;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        kill(writer, SIGKILL);
        waitpid(writer, &status, 0);
        FAIL() << "the writer did not finish";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without at least one read, zero misses would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(misses, 0);
}

} // namespace
