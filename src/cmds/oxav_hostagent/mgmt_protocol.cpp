// The remote management protocol (see mgmt_protocol.h).
#include "mgmt_protocol.h"

#include "agent_binding.h"
#include "agent_log.h"
#include "host_data.h"

#include <libxml/parser.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{

// Builds packets for the console as strings and reads request headers through SAX callbacks. A
// document first gets its body element and then the host block in front; BuildReplyPacket measures
// that text, writes the header before it and has FramePacket close the packet and prefix its
// length. On the reading side, ParseHeaderXml gathers the text of one element at a time, and
// store_field copies it to the field chosen by the element's name. The negotiated version lives in
// file-level variables and is passed on through AgentSetDocumentVersion.
struct BodyElement {
    const char *name;
    const char *element;
};

// Lookup is by exact, case-sensitive name. A name without a row maps to "", which makes
// WrapBodyElement leave the text unwrapped, so a new command or alert needs a row here to get a
// body element.
constexpr BodyElement kBodyElements[] = {
    {"PATH_SUMMARY", "qv_mgmt_summary"},       {"PATH_SUMMARY_RESCAN", "qv_mgmt_summary"},
    {"path_summary_alert", "qv_mgmt_summary"}, {"PATH_DETAILS", "qv_mgmt_detail"},
    {"OPTION_INFO", "qv_mgmt_options"},        {"PERF_INFO", "qv_mgmt_pmi"},
    {"SERV_DATA", "qv_mgmt_serviceability"},   {"bus_alert", "qv_mgmt_busalert"},
    {"pmi_alert", "qv_mgmt_pmi_alert"},        {"error_alert", "qv_mgmt_error"},
};

// One header line: a tab, the element with its value, a line feed.
void header_line(std::string &out, const char *element, const std::string &value)
{
    // The value goes in as it is, so callers pass text through QVmgmtEscape first; numbers and
    // fixed words need no escaping.
    out += '\t';
    out += '<';
    out += element;
    out += '>';
    out += value;
    out += "</";
    out += element;
    out += ">\n";
}

// The negotiated interface version; only the socket thread reads and
// writes it.
bool g_negotiated;
// Both are 0 before negotiation, but 0.0 is also a possible result (a first request with minor 0),
// hence the separate flag.
int32_t g_negotiatedMajor, g_negotiatedMinor;

pthread_once_t g_xmlOnce = PTHREAD_ONCE_INIT;

// Swallows the parser's messages; ParseHeaderXml reads the outcome from wellFormed and errNo
// instead.
void quiet(void *, const char *, ...) {}

// The request's elements and where their text goes.
void store_field(QVmgmtParsedHeader &h, const char *name)
{
    const std::string &text = h.characters;
    // Text that does not start with a number gives 0, the same as the field's default.
    auto number = [&] { return static_cast<int32_t>(strtol(text.c_str(), nullptr, 10)); };
    struct Text {
        const char *name;
        std::string QVmgmtParsedHeader::*field;
    };
    static const Text kTexts[] = {
        {"protocol", &QVmgmtParsedHeader::protocol},
        {"msg_source", &QVmgmtParsedHeader::msg_source},
        {"msg_destination", &QVmgmtParsedHeader::msg_destination},
        {"request", &QVmgmtParsedHeader::request},
        {"target_host_id", &QVmgmtParsedHeader::target_host_id},
        {"target_host_name", &QVmgmtParsedHeader::target_host_name},
        {"target_host_ip_addr", &QVmgmtParsedHeader::target_host_ip_addr},
    };
    struct Number {
        const char *name;
        int32_t QVmgmtParsedHeader::*field;
    };
    static const Number kNumbers[] = {
        {"version_protocol_major", &QVmgmtParsedHeader::version_protocol_major},
        {"version_protocol_minor", &QVmgmtParsedHeader::version_protocol_minor},
        {"major", &QVmgmtParsedHeader::major},
        {"minor", &QVmgmtParsedHeader::minor},
        {"token", &QVmgmtParsedHeader::token},
        {"session_id", &QVmgmtParsedHeader::session_id},
        {"request_id", &QVmgmtParsedHeader::request_id},
        {"length_in_bytes", &QVmgmtParsedHeader::length_in_bytes},
        {"CRC", &QVmgmtParsedHeader::CRC},
    };
    for (const Text &t : kTexts)
        if (strcmp(name, t.name) == 0) {
            // Member access binds tighter than the pointer-to-member operator, so this reads as
            // h.*(t.field).
            h.*t.field = text;
            return;
        }
    for (const Number &n : kNumbers)
        if (strcmp(name, n.name) == 0) {
            h.*n.field = number();
            // The flag tells a request_id that was really read from the default 0. It is set at
            // the end tag, so it holds even if the XML turns out malformed further on, and an
            // error reply can still carry the id.
            if (n.field == &QVmgmtParsedHeader::request_id)
                h.request_id_seen = true;
            return;
        }
}

// Each element's text is collected from its own start tag, so an element
// without text reads empty and text split around references stays whole.
void HeaderStartElement(void *context, const xmlChar *, const xmlChar **)
{
    static_cast<QVmgmtParsedHeader *>(context)->characters.clear();
}

void HeaderCharacters(void *context, const xmlChar *chars, int length)
{
    static_cast<QVmgmtParsedHeader *>(context)->characters.append(reinterpret_cast<const char *>(chars),
                                                                  static_cast<size_t>(length));
}

void HeaderEndElement(void *context, const xmlChar *name)
{
    auto *h = static_cast<QVmgmtParsedHeader *>(context);
    const char *element = reinterpret_cast<const char *>(name);
    printf("(%s)\n", element);
    store_field(*h, element);
    // Without this, a parent's end tag would see its last child's text as its own.
    h->characters.clear();
}

} // namespace

// Works character by character, so an existing reference is escaped again: "a&b" gives "a&amp;b",
// and a second pass would give "a&amp;amp;b". Escape each value exactly once. Quotes stay, since
// the values become element text and not attributes.
std::string QVmgmtEscape(const std::string &value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Leaves qv_mgmt_packet open; the body follows and FramePacket writes the end tag. The
// length_in_bytes line must already hold the size of the wrapped body, which is why the header is
// written after the body is complete.
bool WritePacketHeader(const QVmgmtHeader &header, std::string &out)
{
    out += "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n";
    out += "<qv_mgmt_packet>\n<qv_mgmt_header>\n";
    header_line(out, "protocol", "QV_MGMT");
    header_line(out, "version_protocol_major", "0");
    header_line(out, "version_protocol_minor", "1");
    header_line(out, "token", std::to_string(header.token));
    header_line(out, "session_id", std::to_string(header.session_id));
    header_line(out, "request_id", std::to_string(header.request_id));
    header_line(out, "length_in_bytes", std::to_string(header.length_in_bytes));
    header_line(out, "msg_source", QVmgmtEscape(header.msg_source));
    header_line(out, "msg_destination", QVmgmtEscape(header.msg_destination));
    header_line(out, "CRC", "0");
    out += "</qv_mgmt_header>\n";
    return true;
}

bool FramePacket(std::string &packet)
{
    packet += "\n</qv_mgmt_packet>\n";
    char frame[32];
    // The number counts the packet with its end tag but without the frame itself. A packet of 1234
    // bytes gets "<OXAV_Len000001234>": 9 characters of tag, 9 digits and ">", which make up
    // QVMGMT_FRAME_SIZE. The zero padding keeps that size constant.
    snprintf(frame, sizeof frame, QVMGMT_FRAME_TAG "%09zu>", packet.size());
    packet.insert(0, frame);
    return true;
}

const char *QVmgmtBodyElement(const std::string &name)
{
    for (const BodyElement &b : kBodyElements)
        if (name == b.name)
            return b.element;
    return "";
}

void WrapBodyElement(std::string &text, const std::string &name)
{
    const char *element = QVmgmtBodyElement(name);
    if (!*element)
        return;
    // The text is markup already and is not escaped here.
    text = std::string("<") + element + ">" + text + "</" + element + ">";
}

void PrependAlertTimestamp(std::string &text)
{
    time_t now = time(nullptr);
    struct tm local;
    // asctime_r needs room for at least 26 bytes. Its text ends in a line feed, which stays inside
    // the element.
    char stamp[64] = "";
    if (now == static_cast<time_t>(-1) || !localtime_r(&now, &local) || !asctime_r(&local, stamp)) {
        // A failed conversion may leave the buffer in any state, so it is emptied again before
        // use.
        stamp[0] = '\0';
        LogAgentEvent(AGENT_LOG_INFO, 16030, "%s", "");
    }
    text.insert(0, std::string("\t<alert_timestamp>") + stamp + "</alert_timestamp>\n");
}

void PrependHostInfo(std::string &text)
{
    char id[16];
    // The id is written in lower-case hexadecimal without a prefix, so 255 appears as "ff".
    snprintf(id, sizeof id, "%x", AgentHost.hostId);
    std::string block;
    header_line(block, "host_name", QVmgmtEscape(AgentHost.hostName));
    header_line(block, "host_id", id);
    header_line(block, "host_ip_addr", QVmgmtEscape(AgentHost.ipAddress));
    header_line(block, "host_qv_version", QVmgmtEscape(AgentHost.libraryVersion));
    header_line(block, "host_mgmt_version", QVmgmtEscape(AgentHost.productVersion));
    header_line(block, "host_os_version", QVmgmtEscape(AgentHost.osText));
    header_line(block, "host_full_os_version", QVmgmtEscape(AgentHost.osText));
    // Called after the other lines are in place, because it inserts at the front: the timestamp
    // becomes the first line of the block.
    PrependAlertTimestamp(block);
    text.insert(0, "<qv_mgmt_hostinfo>\n" + block + "</qv_mgmt_hostinfo>\n");
}

bool WrapReplyBody(std::string &text, const std::string &name)
{
    if (text.find("<?xml") == std::string::npos)
        return false;
    size_t end = text.find('>');
    if (end == std::string::npos)
        return false;
    // Removes the prolog, since WritePacketHeader writes one for the whole packet and XML allows
    // it only at the very start. The cut ends at the first ">", so the prolog has to be the first
    // markup in the text.
    text.erase(0, end + 1);
    WrapBodyElement(text, name);
    // Must follow the wrapping, so that the host block stands beside the body element and not
    // within it.
    PrependHostInfo(text);
    return true;
}

std::string BuildReplyPacket(QVmgmtHeader reply, const std::string &wrappedBody)
{
    // The reply is a copy, so the caller's header keeps its own length. The size covers host block
    // and body, while the frame counts the whole packet.
    reply.length_in_bytes = static_cast<int32_t>(wrappedBody.size());
    std::string packet;
    WritePacketHeader(reply, packet);
    packet += wrappedBody;
    FramePacket(packet);
    return packet;
}

bool BuildAlertPacket(std::string &text, const std::string &alertName)
{
    QVmgmtHeader header;
    header.token = 100;
    header.session_id = 0;
    header.request_id = -1;
    header.msg_source = QVMGMT_AGENT;
    header.msg_destination = QVMGMT_CONSOLE;
    // The envelope documents built below start at "<application>" without a prolog, and
    // WrapReplyBody would refuse them.
    if (alertName == "error_alert") {
        WrapBodyElement(text, alertName);
        PrependHostInfo(text);
    } else if (!WrapReplyBody(text, alertName)) {
        return false;
    }
    text = BuildReplyPacket(header, text);
    return true;
}

// Returns a bare document; BuildErrorPacket or BuildAlertPacket has to wrap and frame it before it
// can be sent.
std::string BuildErrorEnvelope(int32_t code, const std::string &message, const std::string &detail)
{
    return "<application>\n\t<XMLInterfaceVersion>\n\t<major>0</major>\n\t<minor>1</minor>\n"
           "</XMLInterfaceVersion>\n<AgentErrorEnvelope>\n\t<error_code>" +
           std::to_string(code) + "</error_code>\n\t<error_message>Error:" + QVmgmtEscape(message) +
           "</error_message>\n\t<error_detail_msg>Detail Error:" + QVmgmtEscape(detail) +
           "</error_detail_msg>\n</AgentErrorEnvelope>\n</application>";
}

std::string BuildYellowDocument(const std::string &detail)
{
    return "<application>\n<XMLInterfaceVersion>\n\t<major>0</major>\n\t<minor>1</minor>\n"
           "</XMLInterfaceVersion>\n<AgentErrorEnvelope>\n\t<error_code>10</error_code>\n"
           "\t<error_message> Error:Yellow State Alert</error_message>\n\t<error_detail_msg>" +
           QVmgmtEscape(detail) + "</error_detail_msg>\n</AgentErrorEnvelope>\n</application>";
}

// Takes any envelope text, as no prolog is looked for, and replaces it with the finished packet.
bool BuildErrorPacket(std::string &text, int32_t requestId)
{
    WrapBodyElement(text, "error_alert");
    PrependHostInfo(text);
    QVmgmtHeader header;
    header.token = 100;
    header.session_id = 100;
    header.request_id = requestId;
    header.msg_source = QVMGMT_AGENT;
    header.msg_destination = QVMGMT_CONSOLE;
    text = BuildReplyPacket(header, text);
    return true;
}

int32_t ExtractRequestId(const std::string &raw)
{
    static const std::string kOpen = "<request_id>", kClose = "</request_id>";
    size_t open = raw.find(kOpen);
    if (open == std::string::npos)
        return -1;
    size_t start = open + kOpen.size();
    size_t close = raw.find(kClose, start);
    if (close == std::string::npos)
        return -1;
    // Text between the tags that is no number gives 0, not -1: "<request_id>42</request_id>" gives
    // 42 and "<request_id>x</request_id>" gives 0.
    return static_cast<int32_t>(strtol(raw.substr(start, close - start).c_str(), nullptr, 10));
}

QVmgmtParsedHeader ParseHeaderXml(const std::string &packet)
{
    QVmgmtParsedHeader header;
    AgentMutexHold hold(AgentXmlMutex);
    pthread_once(&g_xmlOnce, [] { xmlInitParser(); });
    xmlSAXHandler sax;
    // With the whole handler zeroed, libxml2 treats it as a SAX1 handler and calls startElement
    // and endElement; callbacks left null are skipped and no document tree is built.
    memset(&sax, 0, sizeof sax);
    sax.startElement = HeaderStartElement;
    sax.endElement = HeaderEndElement;
    sax.characters = HeaderCharacters;
    sax.warning = quiet;
    sax.error = quiet;
    sax.fatalError = quiet;
    xmlParserCtxtPtr context = xmlCreatePushParserCtxt(&sax, &header, nullptr, 0, nullptr);
    if (!context) {
        header.status = -1;
    } else {
        xmlCtxtUseOptions(context, XML_PARSE_NONET);
        // The packet is passed as one chunk with the terminate flag set, so input that ends early
        // is reported as malformed now.
        xmlParseChunk(context, packet.data(), static_cast<int>(packet.size()), 1);
        // Fields read before the error keep their values, and callers must check status before
        // relying on them.
        if (!context->wellFormed)
            header.status = context->errNo ? context->errNo : -1;
        xmlFreeParserCtxt(context);
    }
    fflush(stdout);
    if (header.status != 0)
        LogAgentEvent(AGENT_LOG_ERROR, 16015, "%s", "");
    return header;
}

// A wrong major does not stop negotiation, and the caller still answers the request. Two codes are
// possible only when a version was negotiated earlier, so codes needs room for two.
int CheckXmlInterfaceVersion(const QVmgmtParsedHeader &request, int32_t codes[2])
{
    int count = 0;
    if (request.major != QVMGMT_XML_MAJOR)
        codes[count++] = QVMGMT_ERR_MAJOR;
    if (!g_negotiated || g_negotiatedMajor != QVMGMT_XML_MAJOR) {
        uint32_t minor = static_cast<uint32_t>(request.minor);
        g_negotiated = true;
        g_negotiatedMajor = QVMGMT_XML_MAJOR;
        // The smaller of the two minors wins: a request with 1 gives 1, one with 7 gives 4.
        // Compared unsigned, a negative minor counts as very large and also gives 4.
        g_negotiatedMinor = static_cast<int32_t>(minor < QVMGMT_XML_MINOR ? minor : QVMGMT_XML_MINOR);
        AgentSetDocumentVersion(static_cast<uint32_t>(g_negotiatedMajor),
                                static_cast<uint32_t>(g_negotiatedMinor));
    } else if (request.minor < g_negotiatedMinor) {
        codes[count++] = QVMGMT_ERR_MINOR;
    }
    return count;
}

void ResetXmlInterfaceVersion(void)
{
    g_negotiated = false;
    g_negotiatedMajor = g_negotiatedMinor = 0;
    // The documents go back to the agent's own version until the next negotiation.
    AgentSetDocumentVersion(QVMGMT_XML_MAJOR, QVMGMT_XML_MINOR);
}

bool NegotiatedXmlInterfaceVersion(int32_t *major, int32_t *minor)
{
    *major = g_negotiatedMajor;
    *minor = g_negotiatedMinor;
    return g_negotiated;
}
