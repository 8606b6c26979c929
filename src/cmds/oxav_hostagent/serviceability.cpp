// Serviceability data and the socket log sink (see serviceability.h).
#include "serviceability.h"

#include "agent_binding.h"
#include "agent_log.h"
#include "host_data.h"

#include "oxav_serv/oxav_serv.h"
#include "qvwin/libloaderapi.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Fetches a support document from a library loaded on demand, and writes socket errors to the
// agent's log. GetServiceData drives the path: Serv_Init loads the module, finds its function
// table and starts it, then GetData, Fini and unload() follow in that order. The module, flag and
// table are shared state that unload() clears together. Serv_Init skips a load or lookup that an
// earlier call has already done.
constexpr int kMsgAttemptingStart = 16028;
constexpr int kMsgSocketLog = 16023;
constexpr uint32_t kStatusNotLoadable = 0xEBAD008;
constexpr uint32_t kStatusNoTable = 0xEBAD00C;
constexpr uint32_t kStatusNotUnloadable = 0xEBAD000;
constexpr size_t kStatusBytes = 84;

HMODULE g_module;
int32_t g_loaded;
const oxav_serv_ExportedFuncs_t *g_table;

// Unloads the library: false (after its entry, the flag staying set) when
// it cannot be.
bool unload(void)
{
    // On failure the module and table are kept as well, so a later Serv_Init goes on with them
    // instead of loading again.
    if (!FreeLibrary(g_module)) {
        LogAgentEvent(AGENT_LOG_DEBUG, kMsgAttemptingStart,
                      "prvt_serv_Init_Fini :%36soxav_shLib_fini errno is : %d\n", "",
                      static_cast<int>(kStatusNotUnloadable));
        return false;
    }
    g_module = nullptr;
    g_loaded = 0;
    g_table = nullptr;
    return true;
}

} // namespace

bool ServLibraryLoaded(void)
{
    return g_loaded != 0;
}

bool Serv_Init(void)
{
    if (!g_loaded) {
        // The handle is kept in a local until the load is known to have worked, so a failure
        // leaves the shared state as it was.
        HMODULE module = nullptr;
        uint32_t status = 0;
        if (LoadProductLibrary(AGENT_SERV_LIBRARY, &module, &status) || !module) {
            LogAgentEvent(AGENT_LOG_DEBUG, kMsgAttemptingStart,
                          "prvt_serv_Init_Fini :%36soxav_shLib_init errno is : %d\n", "",
                          static_cast<int>(kStatusNotLoadable));
            LogAgentEvent(AGENT_LOG_DEBUG, kMsgAttemptingStart,
                          "Serv_Init :%28sUnable to load oxav_serv library\n", "");
            return false;
        }
        g_module = module;
        g_loaded = 1;
    }
    if (!g_table) {
        // The exported symbol is the table itself, so its address is used as a pointer to data and
        // is not called.
        g_table = reinterpret_cast<const oxav_serv_ExportedFuncs_t *>(
            GetProcAddress(g_module, "oxav_serv_ExportedFuncs"));
        if (!g_table) {
            LogAgentEvent(AGENT_LOG_DEBUG, kMsgAttemptingStart,
                          "prvt_serv_GetSymbol :%32soxav_shLib_sym errno is : %d\n", "",
                          static_cast<int>(kStatusNoTable));
            // A module without a table is of no use, so it is given back at once.
            unload();
            return false;
        }
    }
    // Both calls must return exactly 1. A failed Init returns false without the warning below,
    // which is kept for an unsupported platform.
    if (g_table->GetSupportData && g_table->GetSupportData() == 1)
        return g_table->Init && g_table->Init(0) == 1;
    LogAgentEvent(AGENT_LOG_WARNING, kMsgAttemptingStart,
                  "Serv_Init :%36sServiceability (oxav_serv)%36snot supported for this platform\n", "", "");
    return false;
}

// The return value speaks for the release of the library, not for the document: it can be true
// while `out` is empty, so callers must test both.
bool GetServiceData(std::string &out)
{
    out.clear();
    if (!Serv_Init())
        return false;
    // The zero fill matters below, where the message is read even if GetData is absent or wrote
    // nothing to it.
    auto *status = static_cast<oxav_serv_Status_t *>(calloc(1, kStatusBytes));
    if (!status) {
        LogAgentEvent(AGENT_LOG_DEBUG, kMsgAttemptingStart, "GetServiceData :%28sMemory Allocation failed \n",
                      "");
        return false;
    }
    char *text = nullptr;
    int result = g_table->GetData ? g_table->GetData(&text, &status) : 0;
    // The text is copied to the file and to `out` before Fini is given its address.
    if (result == 1 && text) {
        AgentWriteReportFile(AgentReportFiles.serv, text);
        out = std::string(text) + "\n";
    } else if (result == 1) {
        LogAgentEvent(AGENT_LOG_DEBUG, kMsgAttemptingStart,
                      "GetServiceabilityDataXML :%32sUnable to fetch valid serviceability data \n", "");
    } else {
        // The extra zero byte ends the string even when the message fills its whole array.
        char message[sizeof status->message + 1] = "";
        memcpy(message, status->message, sizeof status->message);
        LogAgentEvent(AGENT_LOG_DEBUG, kMsgAttemptingStart,
                      "GetServiceabilityDataXML :%32soxav_serv_GetData status : %s\n", "", message);
    }
    bool ok = false;
    if (g_table) {
        // Fini must run before the unload, because its code lies in the library and unload()
        // clears the table.
        if (g_table->Fini)
            g_table->Fini(&text);
        ok = !g_loaded || unload();
    }
    if (!ok)
        LogAgentEvent(AGENT_LOG_DEBUG, kMsgAttemptingStart,
                      "GetServiceData :%28sUnable to unload oxav_serv successfully\n", "");
    free(status);
    return ok;
}

void QVmgmtSockStdLog::Error(qv::sockets::SocketHandler *, qv::sockets::Socket *socket,
                             const std::string &call, int error, const std::string &message,
                             qv::sockets::LogLevel level)
{
    // Only these two levels are dropped, so a level added to the kit later would be logged as an
    // error.
    if (level == qv::sockets::LogLevel::info || level == qv::sockets::LogLevel::warning)
        return;
    // A report may come without a socket, and then there is no descriptor to print.
    if (socket)
        LogAgentEvent(AGENT_LOG_ERROR, kMsgSocketLog, "fd: %d, call: %s, err: %d, msg: %s",
                      socket->GetSocket(), call.c_str(), error, message.c_str());
    else
        LogAgentEvent(AGENT_LOG_ERROR, kMsgSocketLog, "call: %s, err: %d, msg: %s", call.c_str(), error,
                      message.c_str());
}
