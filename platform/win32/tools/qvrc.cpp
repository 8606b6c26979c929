// qvrc: compiles a resource script into the source of an image's resource
// section.
//
//   qvrc SCRIPT OUTPUT.cpp
//
// The subset the product's scripts use: "#define NAME number" (other
// preprocessor lines are passed over), LANGUAGE, STRINGTABLE, ICON, BITMAP,
// DIALOGEX with its STYLE, EXSTYLE, CAPTION and FONT lines and the controls
// PUSHBUTTON, DEFPUSHBUTTON, LTEXT, RTEXT, CTEXT, GROUPBOX, CHECKBOX,
// AUTOCHECKBOX, AUTORADIOBUTTON, RADIOBUTTON, EDITTEXT and CONTROL, and
// VERSIONINFO (its fixed lines and VALUE pairs). Files named by ICON and
// BITMAP are read relative to the script's folder. An error is reported as
// "SCRIPT(LINE): error: WHY" and nothing is written.
#include "qvwin/resource_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace
{

// A number uses numeric and the other kinds use value. A default token is an end token, which is
// how tokenize closes its list.
struct Token {
    enum Kind { word, number, text, punct, end } kind = end;
    std::string value;
    long long numeric = 0;
    int line = 0;
};

// Thrown by fail and caught in main, so the first error ends the whole run.
struct Failure {
    int line;
    std::string why;
};

[[noreturn]] void fail(int line, const std::string &why)
{
    throw Failure{line, why};
}

// One pass that yields the tokens and fills defines on the way. It finishes before the parser
// starts, so a name may be used above its #define, and a name defined twice has its last value
// everywhere.
std::vector<Token> tokenize(const std::string &source, std::map<std::string, long long> &defines)
{
    std::vector<Token> out;
    int line = 1;
    size_t i = 0;
    bool lineStart = true;
    while (i < source.size()) {
        char c = source[i];
        if (c == '\n') {
            ++line;
            ++i;
            lineStart = true;
            continue;
        }
        if (isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        // Leading spaces leave lineStart set, so an indented directive counts too. The directive
        // is consumed up to its newline, which the main loop then sees and counts.
        if (lineStart && c == '#') {
            size_t e = source.find('\n', i);
            std::string directive = source.substr(i, e == std::string::npos ? std::string::npos : e - i);
            std::istringstream in(directive);
            std::string word, name, value;
            in >> word >> name >> value;
            if (word == "#define" && !name.empty() && !value.empty()) {
                char *stop = nullptr;
                // Base 0 takes 0x10 as 16 and 010 as 8. Characters left over after the number are
                // an error, so a #define with a quoted value is refused, while one with no value
                // is passed over.
                long long v = strtoll(value.c_str(), &stop, 0);
                if (*stop)
                    fail(line, "a #define must give a number");
                defines[name] = v;
            }
            i = e == std::string::npos ? source.size() : e;
            continue;
        }
        lineStart = false;
        if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
            while (i < source.size() && source[i] != '\n')
                ++i;
            continue;
        }
        if (c == '/' && i + 1 < source.size() && source[i + 1] == '*') {
            size_t e = source.find("*/", i + 2);
            if (e == std::string::npos)
                fail(line, "unterminated comment");
            // Newlines inside the comment are counted so that later errors name the right line.
            for (size_t k = i; k < e; ++k)
                line += source[k] == '\n';
            i = e + 2;
            continue;
        }
        Token t;
        t.line = line;
        if (c == '"') {
            t.kind = Token::text;
            ++i;
            for (;;) {
                if (i >= source.size() || source[i] == '\n')
                    fail(line, "unterminated string");
                char d = source[i++];
                if (d == '"') {
                    // A doubled quote stands for one quote and does not end the text: "a""b" gives
                    // a"b.
                    if (i < source.size() && source[i] == '"') {
                        t.value += '"';
                        ++i;
                        continue;
                    }
                    break;
                }
                if (d == '\\' && i < source.size()) {
                    char n = source[i++];
                    t.value += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
                    continue;
                }
                t.value += d;
            }
        } else if (isdigit(static_cast<unsigned char>(c)) ||
                   (c == '-' && i + 1 < source.size() &&
                    isdigit(static_cast<unsigned char>(source[i + 1])))) {
            t.kind = Token::number;
            char *stop = nullptr;
            // strtoll handles the sign and the base and says where the number ends; a trailing L,
            // as in 0x10L, is dropped. A minus sign is accepted only right before a digit, as
            // there is no subtraction.
            t.numeric = strtoll(source.c_str() + i, &stop, 0);
            i = static_cast<size_t>(stop - source.c_str());
            if (i < source.size() && (source[i] == 'L' || source[i] == 'l'))
                ++i;
        } else if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
            t.kind = Token::word;
            while (i < source.size() && (isalnum(static_cast<unsigned char>(source[i])) || source[i] == '_'))
                t.value += source[i++];
        } else if (c == ',' || c == '|') {
            t.kind = Token::punct;
            t.value = std::string(1, c);
            ++i;
        } else {
            fail(line, std::string("unexpected character '") + c + "'");
        }
        out.push_back(t);
    }
    // The end token lets the parser look at the current token without a bounds check; its line
    // serves the errors about a script that stops too soon.
    Token e;
    e.line = line;
    out.push_back(e);
    return out;
}

// Names known without a #define. value() looks here before the script's own defines, so a #define
// of one of these names has no effect. Values can overlap: WS_GROUP and WS_MINIMIZEBOX are both
// 0x00020000, and DS_SHELLFONT, 0x48, contains DS_SETFONT, 0x40.
const std::map<std::string, long long> kStyles = {
    {"WS_CHILD", 0x40000000},
    {"WS_VISIBLE", 0x10000000},
    {"WS_DISABLED", 0x08000000},
    {"WS_BORDER", 0x00800000},
    {"WS_CAPTION", 0x00C00000},
    {"WS_SYSMENU", 0x00080000},
    {"WS_POPUP", 0x80000000LL},
    {"WS_TABSTOP", 0x00010000},
    {"WS_GROUP", 0x00020000},
    {"WS_VSCROLL", 0x00200000},
    {"WS_HSCROLL", 0x00100000},
    {"WS_MINIMIZEBOX", 0x00020000},
    {"WS_EX_APPWINDOW", 0x40000},
    {"DS_MODALFRAME", 0x80},
    {"DS_SETFONT", 0x40},
    {"DS_SHELLFONT", 0x48},
    {"DS_FIXEDSYS", 0x8},
    {"DS_CENTER", 0x800},
    {"BS_PUSHBUTTON", 0},
    {"BS_DEFPUSHBUTTON", 1},
    {"BS_CHECKBOX", 2},
    {"BS_AUTOCHECKBOX", 3},
    {"BS_RADIOBUTTON", 4},
    {"BS_GROUPBOX", 7},
    {"BS_AUTORADIOBUTTON", 9},
    {"ES_LEFT", 0},
    {"ES_MULTILINE", 4},
    {"ES_PASSWORD", 0x20},
    {"ES_AUTOHSCROLL", 0x80},
    {"ES_NUMBER", 0x2000},
    {"SS_LEFT", 0},
    {"SS_CENTER", 1},
    {"SS_RIGHT", 2},
    {"LANG_ENGLISH", 9},
    {"SUBLANG_ENGLISH_US", 1},
    {"LANG_NEUTRAL", 0},
    {"SUBLANG_NEUTRAL", 0},
    {"VS_FF_DEBUG", 1},
    {"VOS_NT_WINDOWS32", 0x40004},
    {"VOS__WINDOWS32", 4},
    {"VFT_APP", 1},
    {"VFT_DLL", 2},
    {"VFT2_UNKNOWN", 0},
    {"IDOK", 1},
    {"IDCANCEL", 2},
    {"IDC_STATIC", -1},
};

// One dialog control with its style already merged. The id is signed and 32 bits wide so that
// IDC_STATIC, -1, survives; it is written as 0xFFFFFFFF.
struct Control {
    int32_t id;
    std::string className, text;
    uint32_t style;
    int16_t x, y, cx, cy;
};

// Type, id and language form the key, which add() keeps unique; bytes is the payload that
// section() copies unchanged.
struct Resource {
    uint16_t type, id, language;
    std::string bytes;
};

// Appends the low 16 bits, low byte first whatever the host's order: 0x0409 becomes the bytes 09
// 04.
void put16(std::string &out, uint32_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string &out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The length goes first and no terminator follows, so a reader must take the size from the prefix.
void put_text(std::string &out, const std::string &s)
{
    put16(out, static_cast<uint32_t>(s.size()));
    out += s;
}

// Recursive descent over the token list. run() picks a method by the resource kind, that method
// reads its statement to the end and stores the result with add(), and an error leaves through
// fail(). The order of the reads is the grammar, so moving one shifts those that follow.
class Parser
{
public:
    Parser(std::vector<Token> tokens, std::map<std::string, long long> defines, std::string folder)
        : t_(std::move(tokens)), defines_(std::move(defines)), folder_(std::move(folder))
    {
    }

    std::vector<Resource> run()
    {
        while (peek().kind != Token::end) {
            if (is_word("LANGUAGE")) {
                language();
                continue;
            }
            if (is_word("STRINGTABLE")) {
                next();
                strings();
                continue;
            }
            // The line is taken before value() moves on, so the error points at the id and not at
            // what follows it.
            int line = peek().line;
            long long id = value();
            if (id <= 0 || id > 0xFFFF)
                fail(line, "a resource id must lie in 1 to 65535");
            const Token &kind = next();
            if (kind.kind != Token::word)
                fail(kind.line, "a resource kind must follow the id");
            if (kind.value == "ICON" || kind.value == "BITMAP")
                file(static_cast<uint16_t>(id), kind.value == "ICON" ? RT_GROUP_ICON_ID : RT_BITMAP_ID);
            else if (kind.value == "DIALOGEX" || kind.value == "DIALOG")
                dialog(static_cast<uint16_t>(id));
            else if (kind.value == "VERSIONINFO")
                version(static_cast<uint16_t>(id));
            else
                fail(kind.line, "unknown resource kind " + kind.value);
        }
        return out_;
    }

private:
    const Token &peek() const { return t_[at_]; }
    // Does not move past the end token, so reading on after the script runs out keeps returning
    // it. The references stay valid because t_ is not changed after construction.
    const Token &next()
    {
        const Token &t = t_[at_];
        if (t.kind != Token::end)
            ++at_;
        return t;
    }
    bool is_word(const char *w) const { return peek().kind == Token::word && peek().value == w; }
    bool is_punct(char c) const { return peek().kind == Token::punct && peek().value[0] == c; }
    void comma()
    {
        if (!is_punct(','))
            fail(peek().line, "expected ','");
        next();
    }
    void expect_word(const char *w, const char *alt = nullptr)
    {
        const Token &t = next();
        if (t.kind != Token::word || (t.value != w && (!alt || t.value != alt)))
            fail(t.line, std::string("expected ") + w);
    }
    std::string text()
    {
        const Token &t = next();
        if (t.kind != Token::text)
            fail(t.line, "expected a quoted text");
        return t.value;
    }
    // A number, a known or defined name, or an OR of them ("NOT X" clears X).
    long long value(long long v = 0)
    {
        for (;;) {
            bool negate = false;
            if (is_word("NOT")) {
                next();
                negate = true;
            }
            const Token &t = next();
            long long term = 0;
            if (t.kind == Token::number) {
                term = t.numeric;
            } else if (t.kind == Token::word && kStyles.count(t.value)) {
                term = kStyles.at(t.value);
            } else if (t.kind == Token::word && defines_.count(t.value)) {
                term = defines_.at(t.value);
            } else {
                fail(t.line, t.kind == Token::word ? "unknown name " + t.value : "expected a number");
            }
            // Terms apply from left to right onto the starting v. With v = 0x50010000, NOT
            // WS_VISIBLE gives 0x40010000; a NOT clears only bits that v or an earlier term has
            // set.
            v = negate ? (v & ~term) : (v | term);
            if (!is_punct('|'))
                break;
            next();
        }
        return v;
    }
    int16_t small()
    {
        int line = peek().line;
        long long v = value();
        if (v < -32768 || v > 32767)
            fail(line, "a coordinate must fit 16 bits");
        return static_cast<int16_t>(v);
    }
    void language()
    {
        next();
        long long primary = value();
        comma();
        long long sub = value();
        // The sublanguage starts at bit 10: LANG_ENGLISH with SUBLANG_ENGLISH_US gives (1 << 10) |
        // 9 = 1033. It holds for resources added from here on, until the next LANGUAGE.
        language_ = static_cast<uint16_t>((sub << 10) | primary);
    }
    void begin()
    {
        if (is_word("BEGIN") || (peek().kind == Token::punct && peek().value == "{")) {
            next();
            return;
        }
        fail(peek().line, "expected BEGIN");
    }
    void add(uint16_t type, uint16_t id, std::string bytes, int line)
    {
        // The language is part of the key, so one id may appear once per language. What counts is
        // the language in force now, after a dialog's own LANGUAGE line was read.
        for (const Resource &r : out_)
            if (r.type == type && r.id == id && r.language == language_)
                fail(line, "resource " + std::to_string(id) + " is defined twice");
        out_.push_back(Resource{type, id, language_, std::move(bytes)});
    }
    void strings()
    {
        while (peek().kind == Token::word && peek().value != "BEGIN")
            next(); // memory flags
        begin();
        while (!is_word("END")) {
            if (peek().kind == Token::end)
                fail(peek().line, "STRINGTABLE without END");
            int line = peek().line;
            // A string id may be 0, unlike a resource id. Each string becomes a resource of its
            // own under that id, and the comma before its text is optional.
            long long id = value();
            if (id < 0 || id > 0xFFFF)
                fail(line, "a string id must lie in 0 to 65535");
            if (is_punct(','))
                next();
            add(RT_STRING_ID, static_cast<uint16_t>(id), text(), line);
        }
        next();
    }
    void file(uint16_t id, uint16_t type)
    {
        int line = peek().line;
        std::string name = text();
        std::ifstream in(folder_ + "/" + name, std::ios::binary);
        if (!in)
            fail(line, "cannot read " + name);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only the leading bytes are checked, 0 0 1 0 for an icon and BM for a bitmap; the file is
        // then stored whole. The size test comes first so that the indexing stays inside the
        // string.
        if (type == RT_GROUP_ICON_ID &&
            (bytes.size() < 6 || bytes[0] || bytes[1] || bytes[2] != 1 || bytes[3]))
            fail(line, name + " is no icon file");
        if (type == RT_BITMAP_ID && (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M'))
            fail(line, name + " is no bitmap file");
        add(type, id, std::move(bytes), line);
    }
    void control(const std::string &kind, std::vector<Control> &controls)
    {
        Control c{};
        uint32_t base = 0x40000000 | 0x10000000; // WS_CHILD | WS_VISIBLE
        // The operands depend on the kind: a text first, except for EDITTEXT, then the id, then
        // for CONTROL the class and style, then the four coordinates.
        bool hasText = kind != "EDITTEXT";
        if (hasText)
            c.text = text(), comma();
        c.id = static_cast<int32_t>(value());
        comma();
        if (kind == "CONTROL") {
            c.className = text();
            comma();
            c.style = static_cast<uint32_t>(value()) | base;
            comma();
        }
        c.x = small();
        comma();
        c.y = small();
        comma();
        c.cx = small();
        comma();
        c.cy = small();
        std::string shapeClass;
        uint32_t shapeStyle = c.style;
        if (kind != "CONTROL" && !shape(kind, shapeClass, shapeStyle))
            fail(peek().line, "unknown control " + kind);
        // The shorthand kinds take class and style from the shape table: a DEFPUSHBUTTON starts as
        // 0x50000000 | 0x00010001 = 0x50010001 before its optional style is applied.
        if (kind != "CONTROL") {
            c.className = shapeClass;
            c.style = base | shapeStyle;
        }
        if (is_punct(',')) {
            next();
            // The optional style adds to the kind's own; NOT takes away.
            c.style = static_cast<uint32_t>(value(c.style));
            if (is_punct(',')) {
                next();
                value(); // extended style: nothing here uses it
            }
        }
        controls.push_back(c);
    }
    // Gives the class and default style of a shorthand control; for an unknown kind it returns
    // false and leaves both outputs untouched. The styles combine kStyles values: AUTOCHECKBOX is
    // WS_TABSTOP | BS_AUTOCHECKBOX = 0x00010003, and EDITTEXT is WS_BORDER | WS_TABSTOP =
    // 0x00810000.
    static bool shape(const std::string &kind, std::string &className, uint32_t &style)
    {
        struct Shape {
            const char *kind, *className;
            uint32_t style;
        };
        static const Shape shapes[] = {
            {"PUSHBUTTON", "BUTTON", 0x00010000},  {"DEFPUSHBUTTON", "BUTTON", 0x00010001},
            {"CHECKBOX", "BUTTON", 0x00010002},    {"AUTOCHECKBOX", "BUTTON", 0x00010003},
            {"RADIOBUTTON", "BUTTON", 0x00000004}, {"AUTORADIOBUTTON", "BUTTON", 0x00000009},
            {"GROUPBOX", "BUTTON", 0x00000007},    {"LTEXT", "STATIC", 0x00020000},
            {"CTEXT", "STATIC", 0x00020001},       {"RTEXT", "STATIC", 0x00020002},
            {"EDITTEXT", "EDIT", 0x00810000},
        };
        for (const Shape &s : shapes)
            if (kind == s.kind) {
                className = s.className;
                style = s.style;
                return true;
            }
        return false;
    }
    void dialog(uint16_t id)
    {
        int line = peek().line;
        int16_t x = small();
        comma();
        int16_t y = small();
        comma();
        int16_t cx = small();
        comma();
        int16_t cy = small();
        // The default is WS_POPUP | WS_CAPTION | WS_SYSMENU = 0x80C80000. A STYLE line replaces it
        // whole, since value() there starts from 0.
        uint32_t style = 0x80000000 | 0x00C00000 | 0x00080000;
        uint16_t fontSize = 8;
        std::string caption, font = "MS Shell Dlg";
        // The option lines may come in any order, and a repeated one overrides the earlier.
        // EXSTYLE and the numbers after the font name are read only to get past them, as the
        // output has no field for them.
        for (;;) {
            if (is_word("STYLE")) {
                next();
                style = static_cast<uint32_t>(value());
            } else if (is_word("EXSTYLE")) {
                next();
                value();
            } else if (is_word("CAPTION")) {
                next();
                caption = text();
            } else if (is_word("FONT")) {
                next();
                fontSize = static_cast<uint16_t>(value());
                comma();
                font = text();
                while (is_punct(',')) {
                    next();
                    value();
                }
            } else if (is_word("LANGUAGE")) {
                language();
            } else {
                break;
            }
        }
        begin();
        std::vector<Control> controls;
        while (!is_word("END")) {
            const Token &k = next();
            if (k.kind != Token::word)
                fail(k.line, k.kind == Token::end ? "DIALOGEX without END" : "expected a control");
            std::string className;
            uint32_t style = 0;
            // Tests the kind before its operands are read, so an unknown word is reported on its
            // own line. The results are dropped and control() asks again; this style hides the
            // dialog's own without changing it.
            if (k.value != "CONTROL" && !shape(k.value, className, style))
                fail(k.line, "unknown control " + k.value);
            control(k.value, controls);
        }
        next();
        std::string bytes;
        // The order and widths from here on are the stored format of a dialog: rectangle, style,
        // font size, caption, font name, control count, then the controls. A reader of the section
        // must follow the same order.
        for (int16_t v : {x, y, cx, cy})
            put16(bytes, static_cast<uint16_t>(v));
        put32(bytes, style);
        put16(bytes, fontSize);
        put_text(bytes, caption);
        put_text(bytes, font);
        put16(bytes, static_cast<uint32_t>(controls.size()));
        for (const Control &c : controls) {
            put32(bytes, static_cast<uint32_t>(c.id));
            put_text(bytes, c.className);
            put_text(bytes, c.text);
            put32(bytes, c.style);
            for (int16_t v : {c.x, c.y, c.cx, c.cy})
                put16(bytes, static_cast<uint16_t>(v));
        }
        add(RT_DIALOG_ID, id, std::move(bytes), line);
    }
    void version(uint16_t id)
    {
        int line = peek().line;
        std::vector<std::pair<std::string, std::string>> values;
        // The fixed lines: FILEVERSION 1,0,0,1 and the like.
        while (peek().kind == Token::word && !is_word("BEGIN")) {
            std::string key = next().value;
            std::string v;
            for (;;) {
                // Numbers are kept as decimal text joined by commas: 1,0,0,1 stays as it is, while
                // a name such as VOS_NT_WINDOWS32, 0x40004, is stored as 262148.
                v += std::to_string(value());
                if (!is_punct(','))
                    break;
                next();
                v += ",";
            }
            values.emplace_back(key, v);
        }
        // The loop above stops only at BEGIN or at something that is not a word, so the first pass
        // either opens a block or fails; hence the test at the bottom. The END that brings depth
        // back to 0 closes the resource.
        int depth = 0;
        do {
            if (is_word("BEGIN")) {
                next();
                ++depth;
            } else if (is_word("END")) {
                next();
                --depth;
            } else if (is_word("BLOCK")) {
                next();
                // Block names are dropped: the VALUE pairs of all blocks land in one flat list, in
                // script order, after the fixed lines.
                text();
            } else if (is_word("VALUE")) {
                next();
                std::string key = text();
                comma();
                if (peek().kind == Token::text) {
                    values.emplace_back(key, text());
                } else {
                    // A numeric VALUE becomes text in the same way: 0x409, 1200 is stored as
                    // 1033,1200.
                    std::string v = std::to_string(value());
                    while (is_punct(',')) {
                        next();
                        v += "," + std::to_string(value());
                    }
                    values.emplace_back(key, v);
                }
            } else {
                fail(peek().line, peek().kind == Token::end ? "VERSIONINFO without END" : "expected VALUE");
            }
        } while (depth > 0);
        std::string bytes;
        put16(bytes, static_cast<uint32_t>(values.size()));
        for (auto &[k, v] : values) {
            put_text(bytes, k);
            put_text(bytes, v);
        }
        add(RT_VERSION_ID, id, std::move(bytes), line);
    }

    std::vector<Token> t_;
    size_t at_ = 0;
    std::map<std::string, long long> defines_;
    std::string folder_;
    // US English, (1 << 10) | 9, until the script has a LANGUAGE line.
    uint16_t language_ = 1033;
    std::vector<Resource> out_;
};

// Lays out the section: a header, a table with one entry per resource, then the payloads back to
// back in table order, with no padding between them.
std::string section(std::vector<Resource> resources)
{
    // Keys are unique, so type, id and language alone fix the order, whatever the order in the
    // script.
    std::sort(resources.begin(), resources.end(), [](const Resource &a, const Resource &b) {
        return std::tie(a.type, a.id, a.language) < std::tie(b.type, b.id, b.language);
    });
    std::string out = QV_RESOURCE_MAGIC;
    put32(out, QV_RESOURCE_VERSION);
    put32(out, static_cast<uint32_t>(resources.size()));
    // Offsets count from the start of the section. The 16 bytes written per entry must equal
    // sizeof(QvResourceEntry), and the 12 must cover magic, version and count, or the offsets miss
    // the payloads. With two resources the first payload is at 12 + 32 = 44; if it is 10 bytes
    // long, the second is at 54.
    uint32_t offset = static_cast<uint32_t>(12 + resources.size() * sizeof(QvResourceEntry));
    for (const Resource &r : resources) {
        put16(out, r.type);
        put16(out, r.id);
        put16(out, r.language);
        put16(out, 0);
        put32(out, offset);
        put32(out, static_cast<uint32_t>(r.bytes.size()));
        offset += static_cast<uint32_t>(r.bytes.size());
    }
    for (const Resource &r : resources)
        out += r.bytes;
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: qvrc SCRIPT OUTPUT.cpp\n");
        return 2;
    }
    std::string script = argv[1];
    std::ifstream in(script, std::ios::binary);
    if (!in) {
        fprintf(stderr, "%s: error: cannot read the script\n", script.c_str());
        return 1;
    }
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t cut = script.find_last_of('/');
    // The script res/app.rc gives the folder res, and a bare app.rc gives the current directory.
    std::string folder = cut == std::string::npos ? "." : script.substr(0, cut);
    std::string bytes;
    // bytes is set only when the whole script has compiled. The output file is opened after this
    // block, so a script error leaves an earlier output as it was.
    try {
        std::map<std::string, long long> defines;
        std::vector<Token> tokens = tokenize(source, defines);
        bytes = section(Parser(std::move(tokens), std::move(defines), folder).run());
    } catch (const Failure &f) {
        fprintf(stderr, "%s(%d): error: %s\n", script.c_str(), f.line, f.why.c_str());
        return 1;
    }
    std::ostringstream code;
    code << "// Written by qvrc from " << script << ".\n"
         << "__attribute__((section(\"" << QV_RESOURCE_SECTION << "\"), used, aligned(8)))\n"
         << "extern const unsigned char qvResourceSection[" << bytes.size() << "] = {";
    // Sixteen numbers go on a line. The inner cast keeps a byte such as 0xFF at 255 and not -1,
    // and the outer one makes the stream print a number and not a character.
    for (size_t i = 0; i < bytes.size(); ++i)
        code << (i % 16 ? " " : "\n    ") << static_cast<unsigned>(static_cast<unsigned char>(bytes[i]))
             << ",";
    code << "\n};\n";
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << code.str();
    return out ? 0 : 1;
}
