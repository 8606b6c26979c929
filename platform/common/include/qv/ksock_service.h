// The service control manager's side of the kernel socket.
//
// A connection whose hello carries kHelloService belongs to simhost's service
// control manager from then on. It is either a client's (the service control
// API and simctl: one request, one reply, any number of times) or, after a
// kScmDispatch that the manager accepts, the control channel of one service
// process: the manager sends kScmCtrl frames down it, the service sends
// kScmStatus frames up, neither is answered. The caller's pid and uid come
// from SO_PEERCRED: only a process the manager started for a service may
// become its dispatcher, and changes and controls are for administrators.
//
// Every reply is an ScmReply whose `error` is a Win32 error code.
#pragma once

#include <cstdint>

namespace qv::ksock
{

// Hello flag of a service control connection (beside qv/ksock.h's flags).
inline constexpr uint32_t kHelloService = 16;

enum ScmMsgType : uint32_t {
    kScmCreate = 0x200,   // ScmRequest + name + "display\0image\0account" -> ScmReply
    kScmDelete = 0x201,   // ScmRequest + name -> ScmReply
    kScmStart = 0x202,    // ScmRequest + name + arguments, each NUL-terminated -> ScmReply
    kScmControl = 0x203,  // ScmRequest (control) + name -> ScmReply (the status after the control)
    kScmQuery = 0x204,    // ScmRequest + name -> ScmReply (the key exists: the status)
    kScmDispatch = 0x205, // ScmRequest -> ScmReply + the service's name and start arguments,
                          // each NUL-terminated; then the control channel
    kScmCtrl = 0x206,     // manager -> service: ScmRequest (control)
    kScmStatus = 0x207,   // service -> manager: ScmStatus
    kScmLock = 0x208,     // ScmRequest + "ServicesActive" -> ScmReply (control: the lock's number)
    kScmUnlock = 0x209,   // ScmRequest (control: the lock's number) + "ServicesActive" -> ScmReply
    kScmConfig = 0x20A,   // ScmRequest (type, start, error control; kScmNoChange keeps one) + name
                          // -> ScmReply
};

// A field of kScmConfig that stays as it is (SERVICE_NO_CHANGE).
inline constexpr uint32_t kScmNoChange = 0xFFFFFFFFu;

#pragma pack(push, 1)
// SERVICE_STATUS as the manager keeps it.
struct ScmStatus {
    uint32_t serviceType;
    uint32_t currentState;
    uint32_t controlsAccepted;
    uint32_t win32ExitCode;
    uint32_t serviceSpecificExitCode;
    uint32_t checkPoint;
    uint32_t waitHint;
};

struct ScmRequest {
    uint32_t control;     // kScmControl, kScmCtrl: the control code
    uint32_t serviceType; // kScmCreate: the service's Type, Start and ErrorControl
    uint32_t startType;
    uint32_t errorControl;
    uint32_t nameLength; // bytes of the service's name that follow
    uint32_t textLength; // bytes of text after the name
};

struct ScmReply {
    int32_t error;       // a Win32 error code
    uint32_t textLength; // bytes that follow (kScmDispatch)
    ScmStatus status;
};
#pragma pack(pop)

} // namespace qv::ksock
