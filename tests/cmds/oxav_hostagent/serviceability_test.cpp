// SERV_DATA over a stand-in library loaded by the absolute path of the
// product key's value, and the log sink's levels and texts.
#include "mgmt_fixture.h"

#include "serviceability.h"

#include "qv/registry.h"

namespace serviceability_test
{

namespace
{

using namespace mgmttest;

class Serviceability : public Listener
{
protected:
    void SetUp() override
    {
        Listener::SetUp();
        // The directory stands for C:\Lib on the test's machine. The copy ends in .so while the
        // registry value ends in .dll, so loading depends on the one name being found through the
        // other.
        std::filesystem::create_directories(dir_ + "/fs/C/Lib");
        std::filesystem::copy_file(SERV_FIXTURE_PATH, dir_ + "/fs/C/Lib/oxav_serv_rtl.so");
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(dir_, r), qv::reg::Status::ok);
        const char *key = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel";
        ASSERT_EQ(r->create_key_path(key), qv::reg::Status::ok);
        ASSERT_EQ(r->set_string(key, "oxav_serv_rtl.dll", "C:\\Lib\\oxav_serv_rtl.dll"), qv::reg::Status::ok);
        // The value is flushed before the listener starts, so that a registry opened separately
        // for a request can read it.
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
        log_ = dir_ + "/fixture.log";
        // The library writes its log from its load and unload functions too, so the variable has
        // to be set before the first load.
        setenv("QV_SERV_FIXTURE_LOG", log_.c_str(), 1);
        port_ = Start();
    }
    // The variables go first, so the library behaves normally in the call below, which then runs
    // through to the unload. If it stayed loaded, the next test would miss the "load" line in its
    // log.
    void TearDown() override
    {
        unsetenv("QV_SERV_FIXTURE");
        unsetenv("QV_SERV_FIXTURE_LOG");
        if (ServLibraryLoaded()) {
            // Left loaded by a failure; a working library unloads it.
            unsetenv("QV_SERV_FIXTURE");
            std::string ignored;
            GetServiceData(ignored);
        }
        Listener::TearDown();
    }
    // Gives an empty string when the file does not exist, which is the case as long as the library
    // was never loaded.
    std::string fixture_log() const
    {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string log_;
    unsigned port_ = 0;
};

TEST_F(Serviceability, EachRequestLoadsAndUnloadsTheLibraryAndKeepsACopy)
{
    Console console(port_);
    // Two requests show that the library is not kept: the log must hold the same five lines twice,
    // from load to unload.
    for (int id : {1, 2}) {
        ASSERT_TRUE(console.Line(Request("SERV_DATA", 1, 1, id)));
        std::string reply = console.ReadPacket();
        EXPECT_EQ(Leaf(reply, "request_id"), std::to_string(id));
        // The library's text has no newline at its end and starts with a prolog. The reply drops
        // the prolog and adds the newline before the closing tag.
        EXPECT_NE(reply.find("<qv_mgmt_serviceability>\n<application><serv>fixture</serv></application>\n"
                             "</qv_mgmt_serviceability>"),
                  std::string::npos)
            << reply;
        EXPECT_FALSE(ServLibraryLoaded());
    }
    EXPECT_EQ(fixture_log(), "load\ninit\ngetdata\nfini\nunload\nload\ninit\ngetdata\nfini\nunload\n");
    std::ifstream copy(host(AgentReportFiles.serv));
    std::string text((std::istreambuf_iterator<char>(copy)), {});
    // The copy is the library's text as it came, prolog included. It holds one document after two
    // requests, so the second replaced the first.
    EXPECT_EQ(text, "<?xml version=\"1.0\"?>\n<application><serv>fixture</serv></application>");
    EXPECT_EQ(std::string(AgentReportFiles.serv), "C:\\Common\\TESTHOST_serv.xml");
}

TEST_F(Serviceability, AnUnsupportedPlatformGivesError22AndTheYellowResponse)
{
    // The library reads the variable each time it is asked, so it can be set after the listener
    // has started.
    setenv("QV_SERV_FIXTURE", "unsupported", 1);
    Console console(port_);
    ASSERT_TRUE(console.Line(Request("SERV_DATA", 1, 1, 3)));
    // The two packets are read from left to right, so error is the one that arrived first.
    std::string error = console.ReadPacket(), yellow = console.ReadPacket();
    EXPECT_EQ(Leaf(error, "error_code"), "22");
    EXPECT_NE(error.find("Error:Serviceability Data Error"), std::string::npos);
    EXPECT_NE(error.find("Detail Error:Unable to fetch the serviceability data"), std::string::npos);
    EXPECT_EQ(Leaf(yellow, "request_id"), "-2");
    // Only this outcome leaves the library loaded, and TearDown unloads it.
    EXPECT_TRUE(ServLibraryLoaded()) << "the library stays for the next request";
    std::string entries = Entries();
    EXPECT_NE(entries.find("Warning: Attempting to start. Serv_Init :" + std::string(36, ' ') +
                           "Serviceability (oxav_serv)" + std::string(36, ' ') +
                           "not supported for this platform"),
              std::string::npos)
        << entries;
    EXPECT_NE(entries.find("Error: Attempting to start. ProcessHACommand :" + std::string(36, ' ') +
                           "Unable to handle GET_SERV_DATA_CMD" + std::string(36, ' ') + "request"),
              std::string::npos)
        << entries;
}

// Here the library supports the platform but its collection fails. Unlike the unsupported case
// there is no error 22 before the yellow response, and the library is unloaded.
TEST_F(Serviceability, AFailingCollectionGivesOnlyTheYellowResponse)
{
    setenv("QV_SERV_FIXTURE", "fail", 1);
    Console console(port_);
    ASSERT_TRUE(console.Line(Request("SERV_DATA", 1, 1, 4)));
    EXPECT_EQ(Leaf(console.ReadPacket(), "request_id"), "-2");
    EXPECT_EQ(console.ReadPacket(std::chrono::milliseconds(200)), "");
    EXPECT_FALSE(ServLibraryLoaded());
    // fini and unload follow although getdata failed, so a failure leaves nothing initialised for
    // the next request.
    EXPECT_EQ(fixture_log(), "load\ninit\ngetdata\nfini\nunload\n");
    EXPECT_EQ(Entries().find("Serviceability Data Error"), std::string::npos);
}

TEST_F(Serviceability, WithoutTheKeysValueNothingIsLoadedByItsBareName)
{
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::open(dir_, r), qv::reg::Status::ok);
    // Takes away the value that SetUp wrote, while the library's file stays in its place. Only the
    // path to it is gone.
    ASSERT_EQ(r->delete_value("\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel", "oxav_serv_rtl.dll"),
              qv::reg::Status::ok);
    ASSERT_EQ(r->flush(), qv::reg::Status::ok);
    std::string out;
    EXPECT_FALSE(GetServiceData(out));
    EXPECT_EQ(out, "");
    // Loading alone would write "load", so an empty log shows that the library was not even opened
    // and closed again.
    EXPECT_EQ(fixture_log(), "");
    EXPECT_FALSE(ServLibraryLoaded());
}

TEST(QVmgmtSockStdLog, DropsTheTwoLowestLevelsAndNamesTheDescriptorWhenThereIsOne)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-socklog-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    qv::set_machine_dir(pattern);
    // The sink is declared before the handler that gets its address, so it is destroyed after it.
    QVmgmtSockStdLog sink;
    qv::sockets::Mutex mutex;
    qv::sockets::SocketHandler handler(mutex, &sink);
    qv::sockets::TcpSocket socket(handler);
    using L = qv::sockets::LogLevel;
    // Four calls, one for each level: info and warning leave no entry, fatal and error leave one
    // each, so two are expected in the order of the calls.
    sink.Error(&handler, nullptr, "accept", 1, "info", L::info);
    sink.Error(&handler, nullptr, "accept", 2, "warning", L::warning);
    // This socket was never opened, so its descriptor is given as -1. The calls without a socket
    // leave the fd part out altogether.
    sink.Error(&handler, &socket, "bind", 98, "Address in use", L::fatal);
    sink.Error(&handler, nullptr, "accept", 24, "Too many", L::error);
    std::vector<std::string> texts = agentevents::Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0],
              "Management Component: Error: Socket library log message. fd: -1, call: bind, err: 98, "
              "msg: Address in use");
    EXPECT_EQ(
        texts[1],
        "Management Component: Error: Socket library log message. call: accept, err: 24, msg: Too many");
    qv::set_machine_dir("");
    std::filesystem::remove_all(pattern);
}

} // namespace

} // namespace serviceability_test
