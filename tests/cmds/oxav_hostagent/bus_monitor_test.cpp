// The fields of a bus event's detail: each after its key up to the next
// key (the port up to a single quote), to the end when that is missing,
// empty without its key, and 64 characters at most.
#include "agent_fixture.h"

#include "bus_monitor.h"

namespace bus_monitor_test
{

namespace
{

TEST(CutBusAlertFields, CutsEachFieldAfterItsKey)
{
    std::string longName(80, 'n');
    struct Case {
        uint32_t code;
        std::string detail;
        std::string bus, array, port;
        bool dead;
    } cases[] = {
        {0x80, "BUSID 1 ARRAYID QRT 4711 PORTID A0", "1", "QRT 4711", "A0", true},
        {0x100000, "BUSID 1 ARRAYID QRT 4711 PORTID A0' more", "1", "QRT 4711", "A0", false},
        {0x80, "BUSID 3 ARRAYID QRT 77", "3", "QRT 77", "", true},
        {0x80, "ARRAYID QRT PORTID B1", "", "QRT", "B1", true},
        {0x80, "BUSID 2 ARRAYID " + longName + " PORTID P", "2", std::string(64, 'n'), "P", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.detail);
        BusAlertFields f;
        CutBusAlertFields(agentfixture::record(c.code, c.detail.c_str()), &f);
        EXPECT_EQ(std::string(f.busId), c.bus);
        EXPECT_EQ(std::string(f.arrayName), c.array);
        EXPECT_EQ(std::string(f.arrayPort), c.port);
        EXPECT_EQ(f.busIsDead, c.dead);
    }
}

} // namespace

} // namespace bus_monitor_test
