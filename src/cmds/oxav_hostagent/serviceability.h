// The SERV_DATA payload, fetched from the serviceability library
// oxav_serv_rtl loaded for one request and unloaded after it, and the log
// sink that turns the sockets kit's reports into event-log entries.
//
// Only the socket thread fetches serviceability data, so the loader's
// process-wide state (module, loaded flag, table) takes no lock.
#pragma once

#include "qv/sockets/socket_handler.h"

#include <string>

#define AGENT_SERV_LIBRARY "oxav_serv_rtl.dll"

// Loads the library by the absolute path of the product key's value,
// resolves its table, checks the platform and initialises it.
bool Serv_Init(void);
// `out` becomes the serviceability document followed by LF (and the
// serviceability report file its copy), or stays empty; true when the
// library was finished and unloaded cleanly.
bool GetServiceData(std::string &out);
// Whether the library is loaded now (it stays so after a failure past its
// load).
bool ServLibraryLoaded(void);

// Reports of the kit at error level and above become entry 16023.
class QVmgmtSockStdLog : public qv::sockets::LogSink
{
public:
    void Error(qv::sockets::SocketHandler *handler, qv::sockets::Socket *socket, const std::string &call,
               int error, const std::string &message, qv::sockets::LogLevel level) override;
};
