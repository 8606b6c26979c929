// The multipath driver's message table, exported to the loader, which
// registers it as the event-log source of the driver's service.
#include "nt/kernel.h"

// Texts as the driver's message file has them (language 1033, facility 8);
// %1 is the object the entry is written for, %2 ... its strings.
QV_DRIVER_EXPORT const QV_MESSAGE_TABLE_ENTRY QvMessageTable[] = {
    {0x40080002, "Quorvanel %2 driver loaded.\r\n"},
    {0x40080010, "%2\r\n"},
    {0x40080011, "%2\r\n"},
    {0x80080012, "%2\r\n"},
    {0xC0080013, "%2\r\n"},
    {0xC0080014, "%2\r\n"},
    {0xC0080064, "Path %2 to %3 is dead.\r\n"},
    {0x40080065, "Path %2 to %3 is alive.\r\n"},
    {0xC0080066, "%2 is dead.\r\n"},
    {0x40080067, "%2 is alive.\r\n"},
    {0xC0080068, "All paths to %2 are dead.\r\n"},
    {0x40080069, "Not all paths to %2 are dead.\r\n"},
    {0xC008006A, "Bus %2 to %3 port %4 is dead.\r\n"},
    {0x4008006B, "Path %2 to %3 is %4 deferred.\r\n"},
    {0xC008006C, "Volume %2 is unbound.\r\n"},
    {0x4008006D, "Restored volume %2 to default: %3.\r\n"},
    {0x4008006E, "Unable to restore volume %2 to default controller.\r\n"},
    {0x4008006F, "Volume %2 %3 owner followed to %4.\r\n"},
    {0x80080070, "Unable to follow volume %2 to %3.\r\n"},
    {0x40080071, "Trespassed volume %2 to %3.\r\n"},
    {0x80080072, "scsi-2 reserve not allowed with policy other than NoRedirect. cmd = 0x%2.\r\n"},
    {0x40080073, "Volume [%2] logging changed to: Error=%3 Warn=%4 Info=%5.\r\n"},
    {0xC0080074, "Volume %2 is in an unsupported mixed ALUA configuration\r\n"},
    {0x80080075, "Latency Threshold exceeded by Path %2 Vol %3 with a new high latency of %4 msec\r\n"},
    {0x40080078, "Bus %2 to %3 port %4 is alive.\r\n"},
    {0x40080079, "Paths to non-preferred %2 ID %3 set to asb:prox.\r\n"},
    {0x4008007A, "Preferred %2 ID is %3.\r\n"},
    {0x4008007B, "Min latency from %2 ID %3 is %4 micro seconds.\r\n"},
    {0x8008007C, "Path %2 to %3 ID %4 is set to %5%6%7%8%9.\r\n"},
    {0x8008007D, "Path %2 to %3 ID %4 is set to %5%6%7%8%9.\r\n"},
    {0x8008007E, "Path %2 to %3 ID %4 is set to %5%6%7%8%9.\r\n"},
    {0x8008007F, "Path %2 to %3 ID %4 is set to %5%6%7%8%9.\r\n"},
    {0x80080080, "Path %2 to %3 ID %4 is set to %5%6%7%8%9.\r\n"},
    {0x80080081, "Path %2 to %3 ID %4 is set to %5%6%7%8%9.\r\n"},
    // clang-format off
    {0x800800C8, "New SCSI controller %2 with non compatible parameters added. To guarantee correct Quorvanel functioning reboot is required\r\n"},
    // clang-format on
    {0, nullptr},
};
