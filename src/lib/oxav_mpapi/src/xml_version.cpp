// The interface-version pairs, the negotiation with a peer's document and
// the capabilities document.
#include "oxav_mpapi/qvxml.h"

#include "oxav_mpapi/oxav_util.h"
#include "xml_common.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

int QvXmlTraceCell;

namespace
{

// Two separate pairs: the current version decides the dialect that writers and readers use, while
// the negotiated one records the outcome with a peer. Negotiating does not change the current
// pair.
uint32_t g_currentMajor = 0, g_currentMinor = 4;
uint32_t g_negotiatedMajor = 0, g_negotiatedMinor = 0;
int g_started;

// Takes libxml2's reports and drops them; without a handler the library prints them to stderr.
void discard(void *, const xmlError *) {}

} // namespace

// Does its work on the first call and returns at once on later ones.
void QvXmlStartLibrary(void)
{
    if (g_started)
        return;
    xmlInitParser();
    // The cast is there because the constness of the error parameter differs between libxml2
    // releases.
    xmlSetStructuredErrorFunc(nullptr, reinterpret_cast<xmlStructuredErrorFunc>(discard));
    g_started = 1;
}

// Either pointer may be null when the caller wants just one half.
void QvXmlGetCurrentVersion(uint32_t *major, uint32_t *minor)
{
    if (major)
        *major = g_currentMajor;
    if (minor)
        *minor = g_currentMinor;
}

void QvXmlSetCurrentVersion(uint32_t major, uint32_t minor)
{
    g_currentMajor = major;
    g_currentMinor = minor;
}

void QvXmlGetNegotiatedVersion(uint32_t *major, uint32_t *minor)
{
    if (major)
        *major = g_negotiatedMajor;
    if (minor)
        *minor = g_negotiatedMinor;
}

void QvXmlSetNegotiatedVersion(uint32_t major, uint32_t minor)
{
    g_negotiatedMajor = major;
    g_negotiatedMinor = minor;
}

// Accepts a peer of major version 0 and settles on the lower of its minor version and 4: a peer at
// 0.7 gives 0.4, one at 0.1 stays 0.1. On failure the earlier negotiated pair is kept.
int QvXmlNegotiateVersion(const char *peerText)
{
    MpapiXmlReader *peer = nullptr;
    if (!QvXmlReaderOpen(&peer, peerText))
        return 0;
    uint32_t major = 0, minor = 0;
    QvXmlGetInterfaceVersion(peer, &major, &minor);
    // Freed before the major version is judged, so the refusal below needs no cleanup of its own.
    QvXmlReaderFree(&peer);
    if (major != 0)
        return 0;
    g_negotiatedMajor = 0;
    g_negotiatedMinor = minor > 4 ? 4 : minor;
    return 1;
}

int QvXmlWriteCapabilities(char **text, const QvXmlCapabilities *c)
{
    if (!text || !c)
        return 0;
    *text = nullptr;
    MpapiXmlWriter *w = nullptr;
    if (!QvXmlWriterOpen(&w))
        return 0;
    const OxavVersionInfo_t &v = c->versionInfo;
    char os[256], app[256];
    // The precision stops reading after 254 characters, so longer names are cut and the copy is
    // terminated.
    snprintf(os, sizeof os, "%.254s", c->operatingSystem);
    snprintf(app, sizeof app, "%.254s", c->appName);
    int ok = QvXmlWriteSubSectionVersion(w, "XMLCapabilities", 1, 0) &&
             QvXmlWriteUint32(w, "compressAllowed", c->compressAllowed, QVXML_TYPE_BOOL) &&
             QvXmlWriteVersionInfo(w, "versionInfo", &v) &&
             QvXmlWriteText(w, "operatingSystem", os[0] ? os : nullptr, 255) &&
             QvXmlWriteText(w, "appName", app[0] ? app : nullptr, 255) &&
             QvXmlEndElement(w, "XMLCapabilities");
    size_t size = 0;
    char *out = nullptr;
    // Closing comes first in the condition, so the writer is closed even when a leaf failed;
    // whatever text it produced is then freed. On success the caller owns the text.
    if (!QvXmlWriterClose(&w, &size, &out) || !ok) {
        free(out);
        return 0;
    }
    *text = out;
    return 1;
}

// All four fields are needed for success, but each is read regardless of the others, so the
// structure may be partly filled when 0 is returned.
int QvXmlReadCapabilities(const char *text, QvXmlCapabilities *c)
{
    if (!text || !c)
        return 0;
    MpapiXmlReader *r = nullptr;
    if (!QvXmlReaderOpen(&r, text))
        return 0;
    int ok = 0;
    if (QvXmlPushElement(r, "XMLCapabilities")) {
        uint32_t major = 0, minor = 0;
        QvXmlReadUint32(r, "SubSectionMajorVersion", &major);
        QvXmlReadUint32(r, "SubSectionMinorVersion", &minor);
        // Another major version is refused without reading its fields; the minor version is
        // fetched but does not influence the result.
        if (major == 1) {
            uint32_t compress = 0;
            int haveCompress = QvXmlReadBool(r, "compressAllowed", &compress);
            if (haveCompress)
                c->compressAllowed = compress;
            int haveVersion = QvXmlReadVersionInfo(r, "versionInfo", &c->versionInfo);
            int haveOs = QvXmlReadText(r, "operatingSystem", c->operatingSystem, 254, nullptr);
            int haveApp = QvXmlReadText(r, "appName", c->appName, 254, nullptr);
            // The pop stands first so that a missing field cannot keep it from running.
            ok = QvXmlPopElement(r, "XMLCapabilities") && haveCompress && haveVersion && haveOs && haveApp;
        }
    }
    QvXmlReaderFree(&r);
    return ok;
}
