// The host id in the registry: the default as the base driver derives it,
// a name whose hash is 0, reading and writing on this machine and on another
// found through the hosts table, and a host that does not exist.
#include "oxavhostid.h"

#include "host_id.h"
#include "qv/machine.h"
#include "qv/registry.h"
#include "qv/regstring.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace hostid_registry_test
{

namespace
{

const std::string kActive =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
// The HostId value under this key holds an id that differs from the default. The tests look for it
// directly, without going through the functions under test.
const std::string kControl = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\OxaQuorvanel";

// Two machines, each a directory with its own registry: local is the one the code runs on, and
// remote is reached as FARHOST through local's hosts table.
class HostIdRegistry : public testing::Test
{
protected:
    void SetUp() override
    {
        root = (std::filesystem::temp_directory_path() / "qv-hostid-XXXXXX").string();
        ASSERT_NE(mkdtemp(root.data()), nullptr);
        local = root + "/local";
        remote = root + "/remote";
        Machine(local, "LOCALHOST");
        Machine(remote, "FARHOST");
        // Only FARHOST is listed; the tests address the local machine with a null host.
        std::ofstream(local + "/hosts") << "FARHOST " << remote << "\n";
        qv::set_machine_dir(local);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(root);
    }
    // Opens a registry by its directory, so that the checks do not depend on the host lookup they
    // are testing.
    static std::shared_ptr<qv::reg::Registry> Open(const std::string &dir)
    {
        std::shared_ptr<qv::reg::Registry> r;
        EXPECT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
        return r;
    }
    // Works on a new directory and on one that has a registry already; the first test calls it
    // again and again to rename the local machine.
    static void Machine(const std::string &dir, const std::string &name)
    {
        std::filesystem::create_directories(dir);
        auto r = Open(dir);
        ASSERT_EQ(r->create_key_path(kActive), qv::reg::Status::ok);
        ASSERT_EQ(r->set_string(kActive, "ComputerName", name), qv::reg::Status::ok);
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
    }
    // The driver's hash of a computer name's UTF-16 bytes.
    static uint32_t DriverDefault(const std::u16string &name)
    {
        // The hash takes a length in bytes and size() counts 16-bit units, so "LOCALHOST" passes
        // 18. The terminator is not included.
        return OxsHostIdHash(reinterpret_cast<const uint8_t *>(name.data()),
                             static_cast<uint32_t>(name.size() * 2));
    }
    static bool HasHostId(const std::string &dir)
    {
        uint32_t value = 0;
        // A missing key and a missing value both count as no id.
        return Open(dir)->get_dword(kControl, "HostId", value) == qv::reg::Status::ok;
    }
    std::string root, local, remote;
};

TEST_F(HostIdRegistry, TheDefaultIsTheDriversHashOfTheComputerName)
{
    // The name is stored as UTF-8 but hashed as UTF-16, so the last, non-ASCII name also tests the
    // conversion back.
    for (const char16_t *name : {u"LOCALHOST", u"NODEA", u"DEFAULT", u"A", u"\u4701\u106c\u00f3"}) {
        Machine(local, std::string(qv::reg::to_utf8(name)));
        // error begins at 7 so that the 0 checked below proves that the call wrote it on success.
        uint32_t id = 0, error = 7;
        ASSERT_EQ(HostIdDefault(nullptr, &id, &error), HOSTID_OK);
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(id, DriverDefault(name));
    }
    // That last name's bytes hash to 0, which stands for none: its id is 1.
    const uint8_t zero[] = {0x01, 0x47, 0x6C, 0x10, 0xF3, 0x00};
    EXPECT_EQ(HostIdHash(zero, sizeof zero), 1u);
    // An empty input with a null pointer is allowed and has a fixed result that is not 0, so the
    // replacement by 1 does not apply.
    EXPECT_EQ(HostIdHash(nullptr, 0), 0x811C9DC5u);
}

TEST_F(HostIdRegistry, ReadsAndWritesHereAndOnAnotherHost)
{
    struct Case {
        const char *host;
        std::string dir;
        std::u16string name;
    };
    // "farhost" leads to the same directory as "FARHOST", so the lookup must ignore letter case.
    // Each turn ends with the default back in place, which the next turn needs for its first read.
    const Case cases[] = {
        {nullptr, local, u"LOCALHOST"}, {"FARHOST", remote, u"FARHOST"}, {"farhost", remote, u"FARHOST"}};
    for (const Case &c : cases) {
        const char *what = c.host ? c.host : "local";
        const uint32_t fallback = DriverDefault(c.name);
        uint32_t id = 0, error = 0;
        ASSERT_EQ(HostIdRead(c.host, &id, &error), HOSTID_OK) << what;
        EXPECT_EQ(id, fallback) << what;
        ASSERT_EQ(HostIdWrite(0x1A2B3C4D, c.host, &error), HOSTID_OK) << what;
        ASSERT_EQ(HostIdRead(c.host, &id, &error), HOSTID_OK) << what;
        EXPECT_EQ(id, 0x1A2B3C4Du) << what;
        EXPECT_TRUE(HasHostId(c.dir)) << what;
        // The default is stored as no value at all.
        ASSERT_EQ(HostIdWrite(fallback, c.host, &error), HOSTID_OK) << what;
        EXPECT_FALSE(HasHostId(c.dir)) << what;
        // Writing the default a second time, with no value left to remove, must succeed as well.
        ASSERT_EQ(HostIdWrite(fallback, c.host, &error), HOSTID_OK) << what;
        ASSERT_EQ(HostIdRead(c.host, &id, &error), HOSTID_OK) << what;
        EXPECT_EQ(id, fallback) << what;
    }
    EXPECT_FALSE(HasHostId(local));
}

// Two failures are kept apart: a host that cannot be reached fails at the key, and one that is
// reached but has no name fails at the value.
TEST_F(HostIdRegistry, AHostThatDoesNotExistCannotBeOpened)
{
    uint32_t id = 0, error = 0;
    EXPECT_EQ(HostIdRead("NOPE", &id, &error), HOSTID_KEY_OPEN_FAILED);
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_BAD_NETPATH));
    EXPECT_EQ(HostIdWrite(1, "NOPE", &error), HOSTID_KEY_OPEN_FAILED);
    EXPECT_EQ(HostIdDefault("NOPE", &id, &error), HOSTID_KEY_OPEN_FAILED);
    // A host without a computer name has no default.
    std::filesystem::create_directories(root + "/bare");
    // Opened and flushed with nothing put into it, so BARE has a registry without a ComputerName.
    Open(root + "/bare")->flush();
    // Appended, so the FARHOST line stays in the table.
    std::ofstream(local + "/hosts", std::ios::app) << "BARE " << root << "/bare\n";
    EXPECT_EQ(HostIdDefault("BARE", &id, &error), HOSTID_VALUE_READ_FAILED);
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

} // namespace

} // namespace hostid_registry_test
