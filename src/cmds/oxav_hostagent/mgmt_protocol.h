// The remote management protocol: the length frame, the packet text the
// agent writes (prolog, header, host block, body element), the error
// envelope and the two Yellow State Alert documents, and the reading of a
// request's header with the XML library's event-driven parser.
//
// Every value inserted into a packet is escaped (&, < and >): the console
// supplies msg_source, msg_destination and command names, and none of them
// may end an element of the packet.
#pragma once

#include <stdint.h>
#include <string>

#define QVMGMT_FRAME_TAG "<OXAV_Len"
#define QVMGMT_FRAME_SIZE 19
#define QVMGMT_AGENT "QV_HA"
#define QVMGMT_CONSOLE "QV_GUI"
// The XML interface version of the documents the agent writes.
#define QVMGMT_XML_MAJOR 0
#define QVMGMT_XML_MINOR 4

// Error codes of the envelope.
enum QVmgmtErrorCode {
    QVMGMT_ERR_YELLOW = 10,
    QVMGMT_ERR_INVALID_COMMAND = 11,
    QVMGMT_ERR_PARSE = 12,
    QVMGMT_ERR_FRAME = 13,
    QVMGMT_ERR_MAJOR = 14,
    QVMGMT_ERR_MINOR = 15,
    QVMGMT_ERR_UNDERRUN = 16,
    QVMGMT_ERR_MAX_CONNECTIONS = 17,
    QVMGMT_ERR_OPTION_INFO = 19,
    QVMGMT_ERR_EXCEPTION = 21,
    QVMGMT_ERR_SERV_DATA = 22,
};

// The request_id of the two Yellow State Alert packets.
#define QVMGMT_YELLOW_ALERT_ID (-1)
#define QVMGMT_YELLOW_RESPONSE_ID (-2)

// The header the agent writes.
struct QVmgmtHeader {
    int32_t token = 0;
    int32_t session_id = 0;
    int32_t request_id = 0;
    int32_t length_in_bytes = 0;
    std::string msg_source;
    std::string msg_destination;
};

// What the agent reads from a request.
struct QVmgmtParsedHeader {
    std::string protocol;
    int32_t version_protocol_major = 0;
    int32_t version_protocol_minor = 0;
    int32_t major = 0;
    int32_t minor = 0;
    int32_t token = 0;
    int32_t session_id = 0;
    int32_t request_id = 0;
    int32_t length_in_bytes = 0;
    std::string msg_source;
    std::string msg_destination;
    int32_t CRC = 0;
    std::string request;
    std::string target_host_id;
    std::string target_host_name;
    std::string target_host_ip_addr;
    // The text of the element being read, collected from its start tag.
    std::string characters;
    // 0 for well-formed XML, else the parser's error number (-1 for none).
    int32_t status = 0;
    bool request_id_seen = false;
};

// The request part handed to command dispatch.
struct QVmgmtTarget {
    std::string target_host_id;
    std::string target_host_name;
    std::string target_host_ip_addr;
    std::string request;
};

// &, < and > as entity references.
std::string QVmgmtEscape(const std::string &value);

// Appends the prolog, the packet start and the header; always true.
bool WritePacketHeader(const QVmgmtHeader &header, std::string &out);
// Appends the packet end and puts the frame in front; always true.
bool FramePacket(std::string &packet);
// Puts the body element of `name` around the text, or leaves it.
void WrapBodyElement(std::string &text, const std::string &name);
// The body element of a command or alert name, "" for none.
const char *QVmgmtBodyElement(const std::string &name);
// Puts the alert_timestamp line (the current local time as ctime text)
// in front; an empty element and 16030 when the time cannot be made.
void PrependAlertTimestamp(std::string &text);
// Puts the host block, with a fresh timestamp, in front.
void PrependHostInfo(std::string &text);
// Drops everything up to the first ">" (the text must hold "<?xml"), then
// the body element and the host block; false, text unchanged, otherwise.
bool WrapReplyBody(std::string &text, const std::string &name);

// An alert packet (token 100, session_id 0, request_id -1, "QV_HA" to
// "QV_GUI") of the document for `alertName`: false when a document of
// another kind than error_alert holds no XML prolog.
bool BuildAlertPacket(std::string &text, const std::string &alertName);
// The envelope of an error: code, message and detail as they follow their
// prefixes.
std::string BuildErrorEnvelope(int32_t code, const std::string &message, const std::string &detail);
// The Yellow State Alert document with its detail line.
std::string BuildYellowDocument(const std::string &detail);
// Turns an envelope document into a framed error packet (token 100,
// session_id 100, the given request_id); true when built.
bool BuildErrorPacket(std::string &text, int32_t requestId);
// A reply: the header from `reply` with length_in_bytes of the wrapped
// body, then the body, framed.
std::string BuildReplyPacket(QVmgmtHeader reply, const std::string &wrappedBody);

// The number between "<request_id>" and the next "</request_id>" in text
// that need not be well-formed; -1 when either tag is missing.
int32_t ExtractRequestId(const std::string &raw);
// Reads the header elements of a request (under AgentXmlMutex); a status
// other than 0 logs 16015.
QVmgmtParsedHeader ParseHeaderXml(const std::string &packet);

// The version check of a connection's first request: the number of error
// codes put in `codes` (14 for another major, then 15 for a minor below the
// negotiated one), each to be sent before the reply. The pair is
// negotiated once per process; the agent's documents are written in it.
int CheckXmlInterfaceVersion(const QVmgmtParsedHeader &request, int32_t codes[2]);
// Forgets the negotiated pair (tests).
void ResetXmlInterfaceVersion(void);
// The negotiated pair: false while none is.
bool NegotiatedXmlInterfaceVersion(int32_t *major, int32_t *minor);
