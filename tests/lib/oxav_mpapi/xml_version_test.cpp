// Interface-version negotiation and the capabilities document.
#include "xml_fixture.h"

#include <cstring>

namespace xml_version_test
{

namespace
{

// Checks which interface version is agreed with a peer and how a capabilities document is written,
// read and refused. peer() puts a version fragment under an application root for the negotiation
// test. The agreed version is shared state behind the set, get and negotiate calls, so each case
// sets it first.
std::string peer(const char *version)
{
    return std::string("<?xml version=\"1.0\"?>\n<application>") + version + "</application>";
}

TEST(QvXmlNegotiateVersion, TakesThePeersMinorUpToFourAndRefusesAnotherMajor)
{
    struct Case {
        const char *doc;
        int ok;
        uint32_t minor;
    } cases[] = {
        {"<XMLInterfaceVersion><major>0</major><minor>7</minor></XMLInterfaceVersion>", 1, 4},
        {"<XMLInterfaceVersion><major>0</major><minor>2</minor></XMLInterfaceVersion>", 1, 2},
        {"<XMLInterfaceVersion><major>1</major><minor>0</minor></XMLInterfaceVersion>", 0, 3},
        {"<other/>", 1, 0},
    };
    for (const Case &c : cases) {
        // Starting from 0.3 makes a refusal visible: major 1 leaves minor 3 in place, while a
        // document without a version is accepted and sets minor 0.
        QvXmlSetNegotiatedVersion(0, 3);
        EXPECT_EQ(QvXmlNegotiateVersion(peer(c.doc).c_str()), c.ok) << c.doc;
        uint32_t major = 9, minor = 9;
        QvXmlGetNegotiatedVersion(&major, &minor);
        EXPECT_EQ(major, 0u);
        EXPECT_EQ(minor, c.minor) << c.doc;
    }
    EXPECT_EQ(QvXmlNegotiateVersion("plain words"), 0);
    EXPECT_EQ(QvXmlNegotiateVersion(nullptr), 0);
}

TEST(QvXmlCapabilities, RoundTripAndTheReadersRefusals)
{
    QvXmlCapabilities mine{};
    mine.compressAllowed = 5;
    mine.versionInfo = {6, 4, 0, 220, 0, 0};
    strcpy(mine.operatingSystem, "WINDOWS");
    strcpy(mine.appName, "zarvomt");
    char *text = nullptr;
    ASSERT_TRUE(QvXmlWriteCapabilities(&text, &mine));
    QvXmlCapabilities theirs{};
    ASSERT_TRUE(QvXmlReadCapabilities(text, &theirs)) << text;
    // The 5 written above comes back as 1.
    EXPECT_EQ(theirs.compressAllowed, 1u);
    EXPECT_EQ(theirs.versionInfo.build, 220);
    EXPECT_STREQ(theirs.operatingSystem, "WINDOWS");
    EXPECT_STREQ(theirs.appName, "zarvomt");

    std::string doc = text;
    free(text);
    std::string major2 = doc;
    // The 26 characters replaced are the opening tag (24), the digit and the next bracket.
    major2.replace(major2.find("<SubSectionMajorVersion>1<"), 26, "<SubSectionMajorVersion>2<");
    EXPECT_FALSE(QvXmlReadCapabilities(major2.c_str(), &theirs));
    std::string noApp = doc;
    size_t at = noApp.find("<appName>");
    noApp.erase(at, noApp.find("</appName>") + 10 - at);
    // Cleared first, so the text found below can only come from this failing read.
    strcpy(theirs.operatingSystem, "");
    EXPECT_FALSE(QvXmlReadCapabilities(noApp.c_str(), &theirs));
    EXPECT_STREQ(theirs.operatingSystem, "WINDOWS"); // read, though the whole is reported failed
}

} // namespace
} // namespace xml_version_test
