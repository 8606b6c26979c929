// How the reader finds a path's elements: every element of a duplicated
// step is searched, positions count namesakes below each parent, elements
// in a namespace are not namesakes, lists are read in any order, paths
// deeper than the kept levels and names that are not plain still resolve.
#include "xml_fixture.h"

#include <string>
#include <vector>

namespace xml_cursor_test
{

namespace
{

using xmlfix::Dialect;
using xmlfix::Reader;

std::string app(const std::string &body)
{
    return "<application>" + body + "</application>";
}

// `inner` inside `depth` elements e, one inside another.
std::string wrapped(int depth, const std::string &inner)
{
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<e>";
        close += "</e>";
    }
    return open + inner + close;
}

// `depth` pushes of e, then `read`.
std::vector<std::string> down(int depth, const std::string &read)
{
    std::vector<std::string> script(static_cast<size_t>(depth), "+e");
    script.push_back(read);
    return script;
}

// A script step: "+n" pushes element n, "-n" pops it, "[n:i" pushes item i
// of array n and "]n:i" pops it, "?n=text" reads leaf n expecting the text,
// "?n!" expects the read to fail.
struct Case {
    const char *name;
    std::string doc;
    std::vector<std::string> script;
};

void run(const Case &c)
{
    SCOPED_TRACE(c.name);
    Dialect d(0, 4);
    Reader rd(c.doc);
    ASSERT_TRUE(rd.ok);
    for (const std::string &op : c.script) {
        SCOPED_TRACE(op);
        std::string arg = op.substr(1);
        size_t colon = arg.find(':');
        std::string name = arg.substr(0, colon);
        uint32_t index = colon == std::string::npos ? 0 : std::stoul(arg.substr(colon + 1));
        switch (op[0]) {
        case '+':
            ASSERT_TRUE(QvXmlPushElement(rd.r, name.c_str()));
            break;
        case '-':
            ASSERT_TRUE(QvXmlPopElement(rd.r, name.c_str()));
            break;
        case '[':
            ASSERT_TRUE(QvXmlPushArrayItem(rd.r, name.c_str(), index));
            break;
        case ']':
            ASSERT_TRUE(QvXmlPopArrayItem(rd.r, name.c_str(), index));
            break;
        default: {
            size_t eq = arg.find('=');
            char text[64] = "unread";
            if (eq == std::string::npos) {
                EXPECT_FALSE(
                    QvXmlReadText(rd.r, arg.substr(0, arg.size() - 1).c_str(), text, sizeof text, nullptr))
                    << text;
            } else {
                ASSERT_TRUE(QvXmlReadText(rd.r, arg.substr(0, eq).c_str(), text, sizeof text, nullptr))
                    << "at " << QvXmlReaderPath(rd.r);
                EXPECT_EQ(std::string(text), arg.substr(eq + 1));
            }
        }
        }
    }
}

TEST(QvXmlCursor, SelectsWhatTheAbsoluteQueryWouldSelect)
{
    const Case cases[] = {
        {"every duplicate of a step is searched",
         app("<a><b>1</b></a><a><c>2</c></a>"),
         {"+a", "?c=2", "?b=1", "-a", "?b!"}},
        {"a position counts below each duplicate",
         app("<a><v>1</v></a><a><v>2</v><v>3</v></a>"),
         {"+a", "[v:1", "?v=3", "]v:1", "[v:0", "?v=1", "]v:0", "[v:2", "?v!", "]v:2"}},
        {"items read in any order, between other names",
         app("<l><v>0</v><w>x</w><v>1</v><v>2</v><w>y</w><v>3</v></l>"),
         {"+l",   "[v:3",          "?v=3", "]v:3", "[v:0", "?v=0", "]v:0", "[v:1", "?v=1", "]v:1",
          "[v:2", "?v=2",          "]v:2", "[v:1", "?v=1", "]v:1", "[v:4", "?v!",  "]v:4", "[v:4294967295",
          "?v!",  "]v:4294967295", "[w:1", "?w=y", "]w:1", "[v:2", "?v=2", "]v:2"}},
        {"records inside items",
         app("<l><v><r><x>5</x></r></v><v><r><x>6</x></r><r><x>7</x></r></v></l>"),
         {"+l", "[v:1", "+v", "+r", "?x=6", "-r", "-v", "]v:1", "[v:0", "+v", "+r", "?x=5", "-r", "-v",
          "]v:0"}},
        {"an item's text is the first text inside it",
         app("<l><v><w>5</w></v><v><w/></v></l>"),
         {"+l", "[v:0", "?v=5", "]v:0", "[v:1", "?v=", "]v:1"}},
        {"elements in a namespace are not namesakes",
         app("<a xmlns=\"urn:q\"><x>1</x></a><n:a xmlns:n=\"urn:q\"><x>2</x></n:a><a><x>3</x></a>"),
         {"+a", "?x=3"}},
        {"a root in a namespace selects nothing",
         "<application xmlns=\"urn:q\"><a>1</a></application>",
         {"?a!", "+a", "?a!"}},
        {"another root selects nothing", "<other><a>1</a></other>", {"?a!"}},
        {"a position in the leaf's name",
         app("<a><x>1</x><x>2</x></a>"),
         {"+a", "?x[2]=2", "?x[3]!", "?x[0]!"}},
        {"a name that is not plain goes to the query",
         app("<a><x>7</x><y>8</y></a>"),
         {"+a", "?*=7", "?y=8", "-a", "+*", "?y=8"}},
        {"a popped step is forgotten",
         app("<ab><x>1</x></ab><cd><x>2</x></cd>"),
         {"+ab", "?x=1", "-ab", "+cd", "?x=2", "-cd", "+ab", "?x=1"}},
        {"paths deeper than the kept levels", app(wrapped(40, "<x>8</x>") + wrapped(40, "<x>9</x>")),
         down(40, "?x=8")},
        {"a duplicate past the kept levels", app(wrapped(33, "<e><e/></e><e><e><x>4</x></e></e>")),
         down(35, "?x=4")},
    };
    for (const Case &c : cases)
        run(c);
}

} // namespace
} // namespace xml_cursor_test
