#include "qv/registry.h"
#include "qv/regstring.h"

#include "status_print.h"
#include "temp_machine.h"

using namespace qv::reg;

namespace
{

constexpr const char *service =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\OxavBase\\Parameters";

class RegistryPathHelpers : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(Registry::local(reg), Status::ok); }
    TempMachine machine;
    std::shared_ptr<Registry> reg;
};

TEST_F(RegistryPathHelpers, WriteCreatesTheKeyAndReadsBack)
{
    ASSERT_EQ(reg->set_dword(service, "PassThruTimeout", 45), Status::ok);
    ASSERT_EQ(reg->set_qword(service, "Mask", 0x1122334455667788ULL), Status::ok);
    ASSERT_EQ(
        reg->set_string(service, "ImagePath", "\\SystemRoot\\System32\\drivers\\OxavBase.sys", REG_EXPAND_SZ),
        Status::ok);
    ASSERT_EQ(reg->set_multi_string(service, "UpperFilters", {"OxavBase", "partmgr"}), Status::ok);
    const uint8_t blob[] = {1, 2, 3};
    ASSERT_EQ(reg->set_binary(service, "Blob", blob), Status::ok);

    uint32_t dword = 0;
    uint64_t qword = 0;
    std::string text;
    std::vector<std::string> list;
    EXPECT_EQ(reg->get_dword(service, "passthrutimeout", dword), Status::ok);
    EXPECT_EQ(dword, 45u);
    EXPECT_EQ(reg->get_qword(service, "Mask", qword), Status::ok);
    EXPECT_EQ(qword, 0x1122334455667788ULL);
    EXPECT_EQ(reg->get_string(service, "ImagePath", text), Status::ok);
    EXPECT_EQ(text, "\\SystemRoot\\System32\\drivers\\OxavBase.sys");
    EXPECT_EQ(reg->get_multi_string(service, "UpperFilters", list), Status::ok);
    EXPECT_EQ(list, (std::vector<std::string>{"OxavBase", "partmgr"}));

    Value v;
    ASSERT_EQ(reg->get_value(service, "ImagePath", v), Status::ok);
    EXPECT_EQ(v.type, uint32_t(REG_EXPAND_SZ));
    EXPECT_EQ(v.data, sz_data(text)); // terminated UTF-16LE
    ASSERT_EQ(reg->get_value(service, "Blob", v), Status::ok);
    EXPECT_EQ(v.data, std::vector<uint8_t>(blob, blob + 3));
}

TEST_F(RegistryPathHelpers, ReadersCheckTypeAndPresence)
{
    ASSERT_EQ(reg->set_string(service, "Text", "x"), Status::ok);
    ASSERT_EQ(reg->set_binary(service, "Short", std::vector<uint8_t>{1, 2}), Status::ok);
    uint32_t dword = 7;
    std::string text;
    std::vector<std::string> list;
    EXPECT_EQ(reg->get_dword(service, "Text", dword), Status::invalid_parameter);
    EXPECT_EQ(reg->get_dword(service, "Short", dword), Status::invalid_parameter);
    EXPECT_EQ(reg->get_dword(service, "Absent", dword), Status::not_found);
    EXPECT_EQ(dword, 7u);
    EXPECT_EQ(reg->get_string(service, "Short", text), Status::invalid_parameter);
    EXPECT_EQ(reg->get_multi_string(service, "Text", list), Status::invalid_parameter);
    EXPECT_EQ(reg->get_string("\\Registry\\Machine\\SOFTWARE\\Absent", "x", text), Status::not_found);
}

TEST_F(RegistryPathHelpers, RefusesWhatCannotBeStored)
{
    EXPECT_EQ(reg->set_string(service, "Bad", "\xC3"), Status::invalid_parameter);
    EXPECT_EQ(reg->set_string(service, "Type", "x", REG_BINARY), Status::invalid_parameter);
    EXPECT_EQ(reg->set_multi_string(service, "Gap", {"a", "", "b"}), Status::invalid_parameter);
    EXPECT_EQ(reg->set_dword("Relative\\Path", "x", 1), Status::path_not_found);
}

TEST_F(RegistryPathHelpers, DeleteValueByPath)
{
    ASSERT_EQ(reg->set_dword(service, "Gone", 1), Status::ok);
    EXPECT_EQ(reg->delete_value(service, "Gone"), Status::ok);
    EXPECT_EQ(reg->delete_value(service, "Gone"), Status::not_found);
    ASSERT_EQ(reg->create_key_path("\\Registry\\Machine\\SOFTWARE\\Oxa\\Quorvanel\\Updates"), Status::ok);
    Key key;
    EXPECT_EQ(reg->open_key("\\Registry\\Machine\\SOFTWARE\\Oxa\\Quorvanel\\Updates", key), Status::ok);
}

} // namespace
