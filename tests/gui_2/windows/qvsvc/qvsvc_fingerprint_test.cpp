// Fingerprinting's table of mount points: the four values read in order,
// each mount point checked and normalised for WQL, repeated ones skipped for
// every application, and what is refused logged with its value's name.
#include "service_log.h"
#include "qvsvc_fingerprint.h"

#include <gtest/gtest.h>

#include <map>

namespace
{

// The macro is joined on by literal concatenation, so it has to expand to a string literal.
const std::string kKey = "\\REGISTRY\\MACHINE\\" QVSVC_FINGERPRINT_KEY;

TEST(QvsvcNormaliseMountPoint, DoublesSingleBackslashesEndsInAPairAndFoldsCase)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"E:", "e:\\\\"},
        {"E:\\", "e:\\\\"},
        {"E:\\Sql\\Data", "e:\\\\sql\\\\data\\\\"},
        {"E:\\Sql\\Data\\", "e:\\\\sql\\\\data\\\\"},
        {"e:\\\\x", "e:\\\\x\\\\"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QvsvcNormaliseMountPoint(c.in), c.out) << c.in;
}

TEST(QvsvcException, TextEndsInItsCodeInLowerCaseHexadecimal)
{
    EXPECT_EQ(QvsvcException("Could not connect to WMI namespace.", 0x8004100E).text(),
              "Could not connect to WMI namespace. Error code = 0x8004100e");
}

class ReadAppFingerprint : public servicelog::LoggedMachine
{
};

TEST_F(ReadAppFingerprint, NoValueMeansTheFeatureIsNotUsed)
{
    AppFingerprintTable table;
    EXPECT_FALSE(QvsvcReadAppFingerprint(table));
    // A value of another type, and an empty list, count as none.
    ASSERT_EQ(registry_->create_key_path(kKey), qv::reg::Status::ok);
    ASSERT_EQ(registry_->set_string(kKey, "Sqlservr_D", "E:"), qv::reg::Status::ok);
    ASSERT_EQ(registry_->set_multi_string(kKey, "Exc_Wrk_D", {}), qv::reg::Status::ok);
    // The reader is handed only the table and not registry_, so the values are flushed before it
    // looks for them.
    ASSERT_EQ(registry_->flush(), qv::reg::Status::ok);
    EXPECT_FALSE(QvsvcReadAppFingerprint(table));
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(logged().empty()); // the debug line is never logged
}

TEST_F(ReadAppFingerprint, InvalidAndRepeatedMountPointsAreLoggedAndLeftOut)
{
    ASSERT_EQ(registry_->create_key_path(kKey), qv::reg::Status::ok);
    // The map only sets the order of writing, by name. The expected log starts with Sqlservr_D
    // although Exc_Wrk_D is written first, so the reader keeps an order of its own.
    const std::map<std::string, std::vector<std::string>> values = {
        {"Sqlservr_D", {"E:", "1:\\x", "E", "F:\\Sql\\Data"}},
        {"Sqlservr_L", {"G:\\logs"}},
        {"Exc_Wrk_D", {"H:\\it's", "I:\\x' OR name='c:\\\\"}},
        {"Exc_Wrk_L", {"e:\\", "G:\\LOGS\\"}},
    };
    for (const auto &[name, strings] : values)
        ASSERT_EQ(registry_->set_multi_string(kKey, name, strings), qv::reg::Status::ok);
    ASSERT_EQ(registry_->flush(), qv::reg::Status::ok);

    AppFingerprintTable table;
    EXPECT_TRUE(QvsvcReadAppFingerprint(table));
    // Five well-formed entries shrink to one: "E:" meets "e:\" and "G:\logs" meets "G:\LOGS\" once
    // normalised, and a clash removes the earlier entry as well as the later. That leaves
    // F:\Sql\Data.
    ASSERT_EQ(table.size(), 1u);
    // The key is the normalised text, while mountPoint below keeps the spelling read from the
    // registry.
    const AppFingerprintEntry &f = table.at("f:\\\\sql\\\\data\\\\");
    EXPECT_EQ(f.mountPoint, "F:\\Sql\\Data");
    EXPECT_EQ(f.appType, "Sqlservr_D");
    EXPECT_FALSE(f.volumeChecked);
    // A clash is logged under the value that holds the later copy, so Sqlservr_D and Sqlservr_L
    // get no such line.
    EXPECT_EQ(logged(),
              (std::vector<std::string>{
                  "Sqlservr_D: Mount point \"1:\\x\" name is invalid.",
                  "Sqlservr_D: Mount point \"E\" name is invalid.",
                  "Exc_Wrk_D: Mount point \"H:\\it's\" name is invalid.",
                  "Exc_Wrk_D: Mount point \"I:\\x' OR name='c:\\\\\" name is invalid.",
                  "Exc_Wrk_L: Multiple entries found for mount point: \"e:\\\". Skipping this mount "
                  "point for all applications.",
                  "Exc_Wrk_L: Multiple entries found for mount point: \"G:\\LOGS\\\". Skipping this "
                  "mount point for all applications.",
              }));
}

} // namespace
