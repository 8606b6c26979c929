// The machine's WMI namespaces, classes and queries.
#include "qvwmi/wbemcli.h"

#include "qvcom/objbase.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace
{

// The class is known but has no instances, so the query itself succeeds and the first QvWbemNext
// already reports the end.
TEST(Wbem, RootWmiListsNoIscsiSessions)
{
    QvWbemServices *services = nullptr;
    ASSERT_EQ(QvWbemConnectServer("root\\wmi", &services), WBEM_S_NO_ERROR);
    QvWbemEnum *sessions = nullptr;
    ASSERT_EQ(QvWbemExecQuery(services, "WQL", "SELECT * FROM MSiSCSIInitiator_SessionClass", &sessions),
              WBEM_S_NO_ERROR);
    // A non-null marker that is not followed, so the null check below shows that QvWbemNext
    // cleared the pointer at the end of the list.
    QvWbemObject *object = reinterpret_cast<QvWbemObject *>(1);
    EXPECT_EQ(QvWbemNext(sessions, &object), WBEM_S_FALSE);
    EXPECT_EQ(object, nullptr);
    QvWbemReleaseEnum(sessions);
    QvWbemReleaseServices(services);
}

// The machine's one hardware identity; a simulated machine is in no cluster.
TEST(Wbem, RootCimv2HoldsTheMachinesProductAndThereIsNoClusterNamespace)
{
    QvWbemServices *services = nullptr;
    ASSERT_EQ(QvWbemConnectServer("Root\\CIMV2", &services), WBEM_S_NO_ERROR);
    std::string first;
    // Each round runs a query of its own on the same connection, so the second compares a freshly
    // fetched UUID with the first.
    for (int round = 0; round < 2; ++round) {
        QvWbemEnum *products = nullptr;
        ASSERT_EQ(QvWbemExecQuery(services, "WQL", "SELECT * FROM Win32_ComputerSystemProduct", &products),
                  WBEM_S_NO_ERROR);
        QvWbemObject *product = nullptr;
        ASSERT_EQ(QvWbemNext(products, &product), WBEM_S_NO_ERROR);
        char uuid[64], vendor[64];
        ASSERT_EQ(QvWbemGetString(product, "UUID", uuid, sizeof uuid), WBEM_S_NO_ERROR);
        ASSERT_EQ(QvWbemGetString(product, "Vendor", vendor, sizeof vendor), WBEM_S_NO_ERROR);
        // A UUID as text without braces has 32 hex digits and four hyphens, 36 characters, with
        // the first hyphen at index 8.
        EXPECT_EQ(std::string(uuid).size(), 36u);
        EXPECT_EQ(uuid[8], '-');
        EXPECT_STRNE(vendor, "");
        if (round == 0)
            first = uuid;
        else
            EXPECT_EQ(first, uuid); // the same machine keeps its identity
        QvWbemReleaseObject(product);
        // The end right after the first object shows that there is just one product. The object
        // was released above, so reusing its pointer here loses nothing.
        EXPECT_EQ(QvWbemNext(products, &product), WBEM_S_FALSE);
        QvWbemReleaseEnum(products);
    }
    QvWbemReleaseServices(services);
    // services was released above and serves here only as the place for a result.
    EXPECT_EQ(QvWbemConnectServer("Root\\mscluster", &services), WBEM_E_INVALID_NAMESPACE);
}

TEST(Wbem, UnknownNamespacesClassesAndQueriesAreRefused)
{
    // Each kind of refusal has its own code: the namespace, the class, the statement or its
    // condition, and the query language.
    QvWbemServices *services = nullptr;
    EXPECT_EQ(QvWbemConnectServer("root\\nothing", &services), WBEM_E_INVALID_NAMESPACE);
    ASSERT_EQ(QvWbemConnectServer("ROOT\\WMI", &services), WBEM_S_NO_ERROR);
    QvWbemEnum *result = nullptr;
    EXPECT_EQ(QvWbemExecQuery(services, "WQL", "SELECT * FROM NoSuchClass", &result), WBEM_E_INVALID_CLASS);
    EXPECT_EQ(QvWbemExecQuery(services, "WQL", "DELETE FROM MSiSCSIInitiator_SessionClass", &result),
              WBEM_E_INVALID_QUERY);
    // Refused because the value 1 is not quoted, not because x is unknown: an unknown property
    // with a quoted value is a valid query that selects nothing, as the WHERE test below shows.
    EXPECT_EQ(
        QvWbemExecQuery(services, "WQL", "SELECT * FROM MSiSCSIInitiator_SessionClass WHERE x=1", &result),
        WBEM_E_INVALID_QUERY);
    EXPECT_EQ(QvWbemExecQuery(services, "SQL", "SELECT * FROM MSiSCSIInitiator_SessionClass", &result),
              WBEM_E_INVALID_QUERY_TYPE);
    // The language, the keywords and the class name are accepted in lower case, and a list of
    // properties may stand in place of the star. This is the one query here that succeeds, so
    // there is one enumerator to release.
    EXPECT_EQ(QvWbemExecQuery(services, "wql",
                              "select Devices, ConnectionInformation from "
                              "msiscsiinitiator_sessionclass",
                              &result),
              WBEM_S_NO_ERROR);
    QvWbemReleaseEnum(result);
    QvWbemReleaseServices(services);
    char text[8];
    uint64_t v;
    // A null object answers as one that lacks the property.
    EXPECT_EQ(QvWbemGetString(nullptr, "x", text, sizeof text), WBEM_E_NOT_FOUND);
    EXPECT_EQ(QvWbemGetUint(nullptr, "x", &v), WBEM_E_NOT_FOUND);
}

// WHERE holds equalities of quoted values joined by AND, compared without
// regard to case (numbers as decimal text); anything else is not a query.
TEST(Wbem, WhereClausesSelectByQuotedEqualities)
{
    QvWbemServices *services = nullptr;
    ASSERT_EQ(QvWbemConnectServer("ROOT\\CIMV2", &services), WBEM_S_NO_ERROR);
    // The product's own vendor and name are read first, because the matching queries below are
    // built from them.
    QvWbemEnum *all = nullptr;
    ASSERT_EQ(QvWbemExecQuery(services, "WQL", "SELECT * FROM Win32_ComputerSystemProduct", &all),
              WBEM_S_NO_ERROR);
    QvWbemObject *product = nullptr;
    ASSERT_EQ(QvWbemNext(all, &product), WBEM_S_NO_ERROR);
    char vendor[128], name[128];
    ASSERT_EQ(QvWbemGetString(product, "Vendor", vendor, sizeof vendor), WBEM_S_NO_ERROR);
    ASSERT_EQ(QvWbemGetString(product, "Name", name, sizeof name), WBEM_S_NO_ERROR);
    QvWbemReleaseObject(product);
    QvWbemReleaseEnum(all);
    // upper holds the vendor in capitals, for the case where a value differs from the stored one
    // only in case. The cast to unsigned char is needed because toupper is undefined for negative
    // char values.
    std::string v = vendor, n = name, upper = v;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const std::string from = "SELECT * FROM Win32_ComputerSystemProduct";
    // With one product, objects is 1 or 0. C++ halves the backslashes: it\\'s reaches the query as
    // it\'s, an escaped quote, and a\\\\b as a\\b, an escaped backslash, so both are well formed
    // and match nothing. a\\b arrives as a\b, which is no accepted escape. In 'x'y' the second
    // quote ends the value and leaves y' over.
    struct Case {
        std::string query;
        QV_HRESULT result;
        size_t objects;
    } cases[] = {
        {from + " WHERE Vendor='" + v + "'", WBEM_S_NO_ERROR, 1},
        {from + " where vendor = '" + upper + "'", WBEM_S_NO_ERROR, 1},
        {from + " WHERE Vendor=\"" + v + "\" AND Name='" + n + "'", WBEM_S_NO_ERROR, 1},
        {from + " WHERE Vendor='" + v + "' and Name='other'", WBEM_S_NO_ERROR, 0},
        {from + " WHERE NoSuchProperty='x'", WBEM_S_NO_ERROR, 0},
        {from + " WHERE Vendor='it\\'s'", WBEM_S_NO_ERROR, 0},
        {from + " WHERE Vendor='a\\\\b'", WBEM_S_NO_ERROR, 0},
        {from + " WHERE Vendor=x", WBEM_E_INVALID_QUERY, 0},
        {from + " WHERE Vendor='x", WBEM_E_INVALID_QUERY, 0},
        {from + " WHERE Vendor='x'y'", WBEM_E_INVALID_QUERY, 0},
        {from + " WHERE Vendor='a\\b'", WBEM_E_INVALID_QUERY, 0},
        {from + " WHERE Vendor='x' OR Name='y'", WBEM_E_INVALID_QUERY, 0},
        {from + " WHERE Vendor='x' AND", WBEM_E_INVALID_QUERY, 0},
        {from + " WHERE", WBEM_E_INVALID_QUERY, 0},
        {from + " ORDER BY Vendor", WBEM_E_INVALID_QUERY, 0},
    };
    for (const Case &c : cases) {
        QvWbemEnum *result = nullptr;
        EXPECT_EQ(QvWbemExecQuery(services, "WQL", c.query.c_str(), &result), c.result) << c.query;
        size_t count = 0;
        QvWbemObject *object = nullptr;
        // A refused query is expected to leave result null, so the loop is skipped and the count
        // stays at 0, as its case wants.
        while (result && QvWbemNext(result, &object) == WBEM_S_NO_ERROR) {
            ++count;
            QvWbemReleaseObject(object);
        }
        EXPECT_EQ(count, c.objects) << c.query;
        QvWbemReleaseEnum(result);
    }
    QvWbemReleaseServices(services);
}

// A COM client's road: the locator needs COM on its thread, and the
// connection takes a blanket of the levels COM knows.
TEST(Wbem, TheLocatorNeedsComAndTheBlanketKnownLevels)
{
    QvWbemLocator *locator = nullptr;
    // COM has not been started on this thread yet. The check relies on earlier tests in the same
    // process leaving it that way.
    EXPECT_EQ(QvWbemCreateLocator(&locator), CO_E_NOTINITIALIZED);
    EXPECT_EQ(locator, nullptr);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(QvWbemCreateLocator(&locator), WBEM_S_NO_ERROR);
    QvWbemServices *services = nullptr;
    EXPECT_EQ(QvWbemLocatorConnect(locator, "root\\nothing", &services), WBEM_E_INVALID_NAMESPACE);
    ASSERT_EQ(QvWbemLocatorConnect(locator, "ROOT\\CIMV2", &services), WBEM_S_NO_ERROR);
    // The first two cases are accepted, one with named levels and one with all defaults. Each
    // later case is the first with a single value changed, so a wrong answer points to one
    // argument: 16, 1, 7 and 5 in the order of the fields.
    struct Case {
        uint32_t authn, authz, level, imp;
        QV_HRESULT result;
    } cases[] = {
        {QV_RPC_C_AUTHN_WINNT, QV_RPC_C_AUTHZ_NONE, RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE,
         WBEM_S_NO_ERROR},
        {QV_RPC_C_AUTHN_DEFAULT, QV_RPC_C_AUTHZ_DEFAULT, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_DEFAULT,
         WBEM_S_NO_ERROR},
        {16, QV_RPC_C_AUTHZ_NONE, RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, E_INVALIDARG},
        {QV_RPC_C_AUTHN_WINNT, 1, RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, E_INVALIDARG},
        {QV_RPC_C_AUTHN_WINNT, QV_RPC_C_AUTHZ_NONE, 7, RPC_C_IMP_LEVEL_IMPERSONATE, E_INVALIDARG},
        {QV_RPC_C_AUTHN_WINNT, QV_RPC_C_AUTHZ_NONE, RPC_C_AUTHN_LEVEL_CALL, 5, E_INVALIDARG},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QvWbemSetProxyBlanket(services, c.authn, c.authz, c.level, c.imp), c.result)
            << c.authn << " " << c.authz << " " << c.level << " " << c.imp;
    // The connection still answers queries after the refused blankets.
    QvWbemEnum *result = nullptr;
    EXPECT_EQ(QvWbemExecQuery(services, "WQL", "SELECT * FROM Win32_Volume", &result), WBEM_S_NO_ERROR);
    QvWbemReleaseEnum(result);
    // The connection and the locator go before CoUninitialize, while COM is still up on the
    // thread. That call balances the CoInitializeEx above and leaves the thread as the test found
    // it.
    QvWbemReleaseServices(services);
    QvWbemReleaseLocator(locator);
    CoUninitialize();
}

} // namespace
