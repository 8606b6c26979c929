// Helpers of the XML stream tests: a document written in a given dialect
// and the current stream version put back afterwards.
#pragma once

#include "oxav_mpapi/qvxml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace xmlfix
{

// Sets the current stream version for one scope.
class Dialect
{
public:
    Dialect(uint32_t major, uint32_t minor)
    {
        QvXmlGetCurrentVersion(&major_, &minor_);
        QvXmlSetCurrentVersion(major, minor);
    }
    ~Dialect() { QvXmlSetCurrentVersion(major_, minor_); }

private:
    uint32_t major_, minor_;
};

// The document that `body` writes between the interface version and the end
// of the root, in the dialect given; empty when a step failed.
inline std::string document(uint32_t minor, const std::function<bool(MpapiXmlWriter *)> &body)
{
    Dialect d(0, minor);
    MpapiXmlWriter *w = nullptr;
    if (!QvXmlWriterOpen(&w))
        return {};
    bool ok = body(w);
    size_t size = 0;
    char *text = nullptr;
    if (!QvXmlWriterClose(&w, &size, &text))
        return {};
    std::string out = ok ? std::string(text) : std::string();
    free(text);
    return out;
}

// A reader on a text, freed with the scope.
struct Reader {
    explicit Reader(const std::string &text) { ok = QvXmlReaderOpen(&r, text.c_str()); }
    ~Reader() { QvXmlReaderFree(&r); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    MpapiXmlReader *r = nullptr;
    int ok = 0;
};

// The part of a document after its interface version.
inline std::string body_of(const std::string &doc)
{
    size_t at = doc.find("</XMLInterfaceVersion>");
    return at == std::string::npos ? doc : doc.substr(at + 22);
}

// The document with the nth occurrence of `from` (counted from 0)
// replaced by `to`.
inline std::string replaced(std::string doc, const std::string &from, const std::string &to, size_t nth = 0)
{
    size_t at = doc.find(from);
    for (size_t i = 0; i < nth && at != std::string::npos; ++i)
        at = doc.find(from, at + 1);
    if (at != std::string::npos)
        doc.replace(at, from.size(), to);
    return doc;
}

} // namespace xmlfix
