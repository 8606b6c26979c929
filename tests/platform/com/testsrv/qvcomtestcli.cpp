// qvcomtestcli MODE: a client process of the test server on the machine
// QV_MACHINE names. "create" prints the HRESULT of creating TestServer;
// "pid" also the server's pid ("%08X pid"); "hold" does the same and then
// keeps its object until it is killed.
#include "test_server.h"

#include "qvcom/activation.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

int main(int argc, char **argv)
{
    using namespace qvcomtest;
    const char *mode = argc > 1 ? argv[1] : "create";
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ITestServer *server = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestServer,
                                  reinterpret_cast<void **>(&server));
    int32_t pid = 0;
    if (SUCCEEDED(hr) && std::strcmp(mode, "create") != 0)
        hr = server->Pid(&pid);
    std::printf("%08X %d\n", static_cast<unsigned>(hr), pid);
    std::fflush(stdout);
    if (SUCCEEDED(hr) && std::strcmp(mode, "hold") == 0)
        for (;;)
            pause();
    if (server != nullptr)
        server->Release();
    CoUninitialize();
    return 0;
}
