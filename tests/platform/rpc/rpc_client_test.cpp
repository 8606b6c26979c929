/*
 * Tests the client calls that need no server: string bindings, a call to a pipe nobody serves, and
 * the parsing of UUID texts. It takes the interface and the text() cast from the fixture header
 * but not ServerFixture, so nothing listens while these tests run. Making a binding and reaching a
 * server are separate steps, and failures are expected at the step they belong to.
 */
#include "rpc_fixture.h"

#include "qvwin/winbase.h"

namespace
{

using rpc_test::text;

TEST(RpcClient, AStringBindingComposesAndParsesBack)
{
    RPC_CSTR string = nullptr;
    ASSERT_EQ(
        RpcStringBindingComposeA(nullptr, text("ncacn_np"), nullptr, text("\\pipe\\OxaQV"), nullptr, &string),
        RPC_S_OK);
    // The parts passed as null leave no trace, so just the protocol sequence and the bracketed
    // endpoint remain.
    EXPECT_STREQ(reinterpret_cast<char *>(string), "ncacn_np:[\\pipe\\OxaQV]");
    RPC_BINDING_HANDLE b = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingA(string, &b), RPC_S_OK);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(RpcBindingFree(&b), RPC_S_OK);
    EXPECT_EQ(b, nullptr);
    RpcStringFreeA(&string);
    EXPECT_EQ(string, nullptr);
}

TEST(RpcClient, BadOrRemoteBindingsAreRefused)
{
    // The other host is refused while its binding is parsed, before any call is tried; "localhost"
    // counts as this machine.
    struct Case {
        const char *binding;
        RPC_STATUS expected;
    } cases[] = {{"ncacn_np:[\\pipe\\OxaQV]", RPC_S_OK},
                 {"ncacn_np:localhost[\\pipe\\OxaQV]", RPC_S_OK},
                 {"ncacn_np:otherhost[\\pipe\\OxaQV]", RPC_S_SERVER_UNAVAILABLE},
                 {"ncacn_ip_tcp:[2000]", RPC_S_PROTSEQ_NOT_SUPPORTED},
                 {"ncacn_np:[\\pipe\\a/b]", RPC_S_INVALID_ENDPOINT_FORMAT},
                 {"no colon", RPC_S_INVALID_STRING_BINDING}};
    for (const Case &c : cases) {
        RPC_BINDING_HANDLE b = nullptr;
        EXPECT_EQ(RpcBindingFromStringBindingA(text(c.binding), &b), c.expected) << c.binding;
        // A refused binding is expected to leave the handle null, so there is nothing to free for
        // it.
        if (b)
            RpcBindingFree(&b);
    }
}

TEST(RpcClient, ACallWithNobodyListeningRaisesServerUnavailable)
{
    RPC_BINDING_HANDLE b = nullptr;
    ASSERT_EQ(RpcBindingFromStringBindingA(text("ncacn_np:[\\pipe\\QvNobody]"), &b), RPC_S_OK);
    // The binding above succeeded with no server behind it; the query reports that as a status and
    // does not raise.
    EXPECT_EQ(RpcMgmtIsServerListening(b), RPC_S_NOT_LISTENING);
    RPC_STATUS caught = RPC_S_OK;
    RpcTryExcept
    {
        RPC_STATUS status = RpcClientCall(b, &rpc_test::g_iface, 0, nullptr, 0, nullptr, 0, nullptr);
        if (status != RPC_S_OK)
            RpcRaiseException(status);
    }
    RpcExcept(EXCEPTION_EXECUTE_HANDLER)
    {
        caught = RpcExceptionCode();
    }
    RpcEndExcept;
    EXPECT_EQ(caught, RPC_S_SERVER_UNAVAILABLE);
    RpcBindingFree(&b);
}

TEST(RpcClient, UuidTextsParseAsTheyRead)
{
    uint8_t uuid[16];
    ASSERT_TRUE(RpcUuidFromText("a370199f-89f0-40a1-8250-4bf83dc655ef", uuid));
    // The bytes follow the text from left to right, a3 first and ef last, with no little-endian
    // swap of the first group.
    EXPECT_EQ(uuid[0], 0xa3);
    EXPECT_EQ(uuid[15], 0xef);
    // One text lacks its last digit, the other has an x where the first hyphen belongs.
    EXPECT_FALSE(RpcUuidFromText("a370199f-89f0-40a1-8250-4bf83dc655e", uuid));
    EXPECT_FALSE(RpcUuidFromText("a370199fx89f0-40a1-8250-4bf83dc655ef", uuid));
}

} // namespace
