// The machine's WMI namespaces, classes and queries.
#include "qvwmi/wbemcli.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace
{

TEST(Wbem, RootWmiListsNoIscsiSessions)
{
    QvWbemServices *services = nullptr;
    ASSERT_EQ(QvWbemConnectServer("root\\wmi", &services), WBEM_S_NO_ERROR);
    QvWbemEnum *sessions = nullptr;
    ASSERT_EQ(QvWbemExecQuery(services, "WQL", "SELECT * FROM MSiSCSIInitiator_SessionClass", &sessions),
              WBEM_S_NO_ERROR);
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
    for (int round = 0; round < 2; ++round) {
        QvWbemEnum *products = nullptr;
        ASSERT_EQ(QvWbemExecQuery(services, "WQL", "SELECT * FROM Win32_ComputerSystemProduct", &products),
                  WBEM_S_NO_ERROR);
        QvWbemObject *product = nullptr;
        ASSERT_EQ(QvWbemNext(products, &product), WBEM_S_NO_ERROR);
        char uuid[64], vendor[64];
        ASSERT_EQ(QvWbemGetString(product, "UUID", uuid, sizeof uuid), WBEM_S_NO_ERROR);
        ASSERT_EQ(QvWbemGetString(product, "Vendor", vendor, sizeof vendor), WBEM_S_NO_ERROR);
        EXPECT_EQ(std::string(uuid).size(), 36u);
        EXPECT_EQ(uuid[8], '-');
        EXPECT_STRNE(vendor, "");
        if (round == 0)
            first = uuid;
        else
            EXPECT_EQ(first, uuid); // the same machine keeps its identity
        QvWbemReleaseObject(product);
        EXPECT_EQ(QvWbemNext(products, &product), WBEM_S_FALSE);
        QvWbemReleaseEnum(products);
    }
    QvWbemReleaseServices(services);
    EXPECT_EQ(QvWbemConnectServer("Root\\mscluster", &services), WBEM_E_INVALID_NAMESPACE);
}

TEST(Wbem, UnknownNamespacesClassesAndQueriesAreRefused)
{
    QvWbemServices *services = nullptr;
    EXPECT_EQ(QvWbemConnectServer("root\\nothing", &services), WBEM_E_INVALID_NAMESPACE);
    ASSERT_EQ(QvWbemConnectServer("ROOT\\WMI", &services), WBEM_S_NO_ERROR);
    QvWbemEnum *result = nullptr;
    EXPECT_EQ(QvWbemExecQuery(services, "WQL", "SELECT * FROM NoSuchClass", &result), WBEM_E_INVALID_CLASS);
    EXPECT_EQ(QvWbemExecQuery(services, "WQL", "DELETE FROM MSiSCSIInitiator_SessionClass", &result),
              WBEM_E_INVALID_QUERY);
    EXPECT_EQ(
        QvWbemExecQuery(services, "WQL", "SELECT * FROM MSiSCSIInitiator_SessionClass WHERE x=1", &result),
        WBEM_E_INVALID_QUERY);
    EXPECT_EQ(QvWbemExecQuery(services, "SQL", "SELECT * FROM MSiSCSIInitiator_SessionClass", &result),
              WBEM_E_INVALID_QUERY_TYPE);
    EXPECT_EQ(QvWbemExecQuery(services, "wql",
                              "select Devices, ConnectionInformation from "
                              "msiscsiinitiator_sessionclass",
                              &result),
              WBEM_S_NO_ERROR);
    QvWbemReleaseEnum(result);
    QvWbemReleaseServices(services);
    char text[8];
    uint64_t v;
    EXPECT_EQ(QvWbemGetString(nullptr, "x", text, sizeof text), WBEM_E_NOT_FOUND);
    EXPECT_EQ(QvWbemGetUint(nullptr, "x", &v), WBEM_E_NOT_FOUND);
}

// WHERE holds equalities of quoted values joined by AND, compared without
// regard to case (numbers as decimal text); anything else is not a query.
TEST(Wbem, WhereClausesSelectByQuotedEqualities)
{
    QvWbemServices *services = nullptr;
    ASSERT_EQ(QvWbemConnectServer("ROOT\\CIMV2", &services), WBEM_S_NO_ERROR);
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
    std::string v = vendor, n = name, upper = v;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const std::string from = "SELECT * FROM Win32_ComputerSystemProduct";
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
        while (result && QvWbemNext(result, &object) == WBEM_S_NO_ERROR) {
            ++count;
            QvWbemReleaseObject(object);
        }
        EXPECT_EQ(count, c.objects) << c.query;
        QvWbemReleaseEnum(result);
    }
    QvWbemReleaseServices(services);
}

} // namespace
