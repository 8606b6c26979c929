// The Fibre Channel adapters a booted machine reports through "root\wmi":
// one instance per HBA of its host, the maker and firmware fabric.json gives
// an HBA, the simulator's own for an HBA that gives none.
#include "../sim/machine_harness.h"

#include "qv/san/fabric.h"
#include "qvwmi/wbemcli.h"

#include <map>

namespace wmi_fc_adapter_e2e_test
{

namespace
{

// Starts one machine for the suite with an HBA that names its maker and firmware beside one that
// does not, so a single query shows both the configured values and the defaults.
class FcAdapterMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator(
            {.host = "WMIHOST", .create = {"--no-product"}, .topology = [](const std::string &host) {
                 // Only the first HBA is changed. The second stays as default_topology made it,
                 // and the test expects the simulator's own values for it.
                 qv::san::Topology t = qv::san::default_topology(host);
                 t.hosts[0].hbas[0].manufacturer = "Zelvar Fibre Works";
                 t.hosts[0].hbas[0].firmware = "2.10.4";
                 return t;
             }});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the machine's adapters are an administrator's");
        e2e::SuiteMachine::SetUp();
    }
};

// Model -> "manufacturer/firmware" of every adapter instance, by instance.
std::map<std::string, std::string> adapters()
{
    // A refused connection or query gives an empty map and no test failure, so that the caller can
    // ask again while the machine is coming up.
    std::map<std::string, std::string> out;
    QvWbemServices *services = nullptr;
    if (QvWbemConnectServer("root\\wmi", &services) != WBEM_S_NO_ERROR)
        return out;
    QvWbemEnum *result = nullptr;
    if (QvWbemExecQuery(services, "WQL", "SELECT * FROM MSFC_FCAdapterHBAAttributes", &result) ==
        WBEM_S_NO_ERROR) {
        QvWbemObject *object = nullptr;
        while (QvWbemNext(result, &object) == WBEM_S_NO_ERROR && object) {
            char instance[128] = {}, maker[128] = {}, firmware[128] = {}, model[128] = {};
            QvWbemGetString(object, "InstanceName", instance, sizeof instance);
            QvWbemGetString(object, "Manufacturer", maker, sizeof maker);
            QvWbemGetString(object, "FirmwareVersion", firmware, sizeof firmware);
            QvWbemGetString(object, "ModelDescription", model, sizeof model);
            // Keyed by instance name, so the order in which the adapters are listed does not
            // matter to the comparison.
            out[instance] = std::string(model) + " " + maker + "/" + firmware;
            QvWbemReleaseObject(object);
        }
        QvWbemReleaseEnum(result);
    }
    QvWbemReleaseServices(services);
    return out;
}

TEST_F(FcAdapterMachine, EachHbaReportsItsMakerAndFirmwareOrTheDefaults)
{
    std::map<std::string, std::string> found;
    // Asks again until both adapters are listed. found keeps the last answer, and since this is an
    // EXPECT, the comparison below still runs and shows what was there if the wait runs out.
    EXPECT_TRUE(eventually([&] {
        found = adapters();
        return found.size() == 2;
    }));
    EXPECT_EQ(found, (std::map<std::string, std::string>{{"0000", "QV-FC8 Zelvar Fibre Works/2.10.4"},
                                                         {"0001", "QV-FC8 QV Simulated Systems/1.00"}}));
}

} // namespace

} // namespace wmi_fc_adapter_e2e_test
