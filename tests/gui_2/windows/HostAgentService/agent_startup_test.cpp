// The start-up's settings and files over a temporary machine's registry: a
// value missing or of another type takes its default, the agent's other
// values are read only when it is enabled, the TLS files default to the
// common directory's, the pass phrase is the first line of its file, and a
// binding names the product service's endpoint.
#include "agent_service.h"

#include "agent_binding.h"
#include "mgmt_connection.h"

#include "qv/machine.h"
#include "qv/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace agent_startup_test
{

namespace
{

// Checks how the agent's start-up turns registry values, files and one environment variable into
// settings. The fixture makes a temporary directory act as the machine, so a test writes values
// through the helpers and then calls the reader under test. Some readers fill a structure or
// buffer that the test passes in, while ReadAgentConfiguration leaves TLS settings that belong to
// the whole process. State of that kind outlives a test and is put back when the test is over.
constexpr const char *kSettings = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel\\ManagementComponent";
constexpr const char *kProduct = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel";

class Startup : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters in place, so the pattern has to be a
        // writable string and dir_ is taken from it only afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-agentstart-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(qv::reg::Registry::open(dir_, registry_), qv::reg::Status::ok);
        ASSERT_EQ(registry_->create_key_path(kSettings), qv::reg::Status::ok);
        ASSERT_EQ(registry_->set_string(kProduct, "ZarvoCommonDir", "C:\\Common\\"), qv::reg::Status::ok);
        ASSERT_EQ(registry_->flush(), qv::reg::Status::ok);
        // Comes last, so the code under test is pointed at this machine only when its keys are
        // written and flushed.
        qv::set_machine_dir(dir_);
    }
    void TearDown() override
    {
        // The registry handle goes before the directory that holds its files is removed.
        registry_.reset();
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
        // AgentCommonDir belongs to the process, not to the fixture; cut to zero length, it does
        // not carry this machine's directory into the next test.
        AgentCommonDir[0] = '\0';
    }
    // A fatal assertion in this helper returns from the helper alone; the calling test goes on.
    void dword(const char *name, uint32_t value)
    {
        ASSERT_EQ(registry_->set_dword(kSettings, name, value), qv::reg::Status::ok);
        ASSERT_EQ(registry_->flush(), qv::reg::Status::ok);
    }
    void text(const char *key, const char *name, const char *value)
    {
        ASSERT_EQ(registry_->set_string(key, name, value), qv::reg::Status::ok);
        ASSERT_EQ(registry_->flush(), qv::reg::Status::ok);
    }
    std::string dir_;
    std::shared_ptr<qv::reg::Registry> registry_;
};

TEST_F(Startup, SettingsTakeTheirDefaultsAndAreReadOnlyWhenEnabled)
{
    AgentSettings s;
    ReadAgentSettings(&s);
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.enablePerfmon, 1u) << "a missing value sets up the provider";
    dword("Port_Number", 49152);
    dword("EnablePerfmon", 0);
    ReadAgentSettings(&s);
    // The registry already holds 49152 here, so 9083 shows that the value was skipped, not that it
    // was missing.
    EXPECT_EQ(s.port, 9083u) << "not read while the agent is off";
    EXPECT_EQ(s.enablePerfmon, 0u) << "read whatever Enable says";
    dword("Enable", 1);
    dword("Heartbeat_Interval", 5);
    text(kSettings, "SinglePathGKOK", "0"); // not a DWORD: its default
    ReadAgentSettings(&s);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.port, 49152u);
    EXPECT_EQ(s.heartbeatMinutes, 5u);
    EXPECT_EQ(s.singlePathGkOk, 1u);
    dword("Enable", 2);
    // The structure still says enabled from the read before, so the reader has to write the field
    // on each call.
    ReadAgentSettings(&s);
    EXPECT_FALSE(s.enabled) << "only 1 enables the agent";
}

TEST_F(Startup, TheTlsFilesDefaultToTheCommonDirectorysAndTheirValuesOverride)
{
    AgentTlsFiles files;
    ReadAgentTlsFiles(&files);
    EXPECT_STREQ(files.certificate, "C:\\Common\\server.pem");
    EXPECT_STREQ(files.privateKey, "C:\\Common\\server.pem") << "the key lies in the certificate's file";
    EXPECT_STREQ(files.passPhraseFile, "C:\\Common\\server.pass");
    // With only the certificate moved, the key follows it to cert.pem instead of staying at
    // server.pem.
    text(kSettings, "Certificate_File", "C:\\Tls\\cert.pem");
    ReadAgentTlsFiles(&files);
    EXPECT_STREQ(files.certificate, "C:\\Tls\\cert.pem");
    EXPECT_STREQ(files.privateKey, "C:\\Tls\\cert.pem");
    text(kSettings, "Private_Key_File", "C:\\Tls\\key.pem");
    text(kSettings, "Key_Passphrase_File", "C:\\Tls\\key.pass");
    ReadAgentTlsFiles(&files);
    EXPECT_STREQ(files.privateKey, "C:\\Tls\\key.pem");
    EXPECT_STREQ(files.passPhraseFile, "C:\\Tls\\key.pass");
}

// The listener takes the TLS files and QVMGMT_SSL_OFF as the start-up read
// them, and the pass phrase through its reader, for every connection.
TEST_F(Startup, TheListenerIsToldTheTlsFilesOrThatTlsIsOff)
{
    dword("Enable", 1);
    // A missing value would count as 1 and set up the provider.
    dword("EnablePerfmon", 0);
    std::filesystem::create_directories(dir_ + "/fs/C/Common");
    std::ofstream(dir_ + "/fs/C/Common/server.pem") << "certificate";
    for (bool off : {false, true}) {
        if (off)
            setenv("QVMGMT_SSL_OFF", "1", 1);
        ReadAgentConfiguration();
        // Cleared before the checks: in the second round tls.off must still be true, so it was
        // stored by the read and is not looked up later.
        unsetenv("QVMGMT_SSL_OFF");
        const QVmgmtTlsSettings &tls = MgmtTlsSettings();
        EXPECT_EQ(tls.off, off);
        EXPECT_EQ(tls.certificate, "C:\\Common\\server.pem");
        EXPECT_EQ(tls.privateKey, "C:\\Common\\server.pem");
        EXPECT_EQ(tls.passPhraseFile, "C:\\Common\\server.pass");
        EXPECT_EQ(tls.readPassPhrase, &ReadKeyPassPhrase);
    }
    // The listener's settings are process-wide, so later tests get default ones back.
    SetMgmtTlsSettings(QVmgmtTlsSettings{});
}

TEST_F(Startup, ThePassPhraseIsTheFirstLineOfItsFile)
{
    std::filesystem::create_directories(dir_ + "/fs/C/Common");
    struct Case {
        const char *content; // null: no file
        bool read;
        const char *phrase;
    } cases[] = {
        {"Ab3dE5gH9\n", true, "Ab3dE5gH9"},
        {"Ab3dE5gH9\r\nsecond\n", true, "Ab3dE5gH9"},
        {"nolineend", true, "nolineend"},
        {"", false, ""},
        {nullptr, false, ""},
    };
    for (const Case &c : cases) {
        // The last case writes no file; without this removal it would find the empty one of the
        // case before it.
        std::filesystem::remove(dir_ + "/fs/C/Common/server.pass");
        if (c.content)
            std::ofstream(dir_ + "/fs/C/Common/server.pass") << c.content;
        // Filled beforehand, so the two failing cases show that the reader empties the buffer as
        // well as returning false.
        char phrase[64] = "stale";
        EXPECT_EQ(ReadKeyPassPhrase("C:\\Common\\server.pass", phrase, sizeof phrase), c.read);
        EXPECT_STREQ(phrase, c.phrase);
    }
}

TEST_F(Startup, TheBindingNamesTheProductServicesEndpoint)
{
    ServicePipeBinding *binding = OpenServicePipeBinding();
    ASSERT_NE(binding, nullptr);
    ASSERT_NE(binding->text, nullptr);
    std::string text(reinterpret_cast<const char *>(binding->text));
    EXPECT_NE(text.find("ncacn_np"), std::string::npos) << text;
    EXPECT_NE(text.find("\\pipe\\OxaQV"), std::string::npos) << text;
    EXPECT_FALSE(binding->stopRequested);
    FreeServicePipeBinding(binding);
    // Codes 0 and 1 have texts of their own; 7 shows the fallback for a code without one.
    EXPECT_STREQ(BindingErrorText(0), "Server endpoint could not be found");
    EXPECT_STREQ(BindingErrorText(1), "Failed to initialize client endpoint");
    EXPECT_STREQ(BindingErrorText(7), "unknown error code");
}

} // namespace

} // namespace agent_startup_test
