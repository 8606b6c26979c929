// The base driver's message table, exported to the loader, which registers it
// as the event-log source of the driver's service.
#include "nt/kernel.h"

// Texts as the driver's message file has them (language 1033, facility 8);
// %1 is the object the entry is written for, %2 ... its strings.
QV_DRIVER_EXPORT const QV_MESSAGE_TABLE_ENTRY QvMessageTable[] = {
    {0x40080000, "%2\r\n"},
    {0x40080001, "%2\r\n"},
    {0x40080002, "Quorvanel %2 driver loaded.\r\n"},
    {0xC0080003, "%2\r\n"},
    {0xC0080004, "%2\r\n"},
    {0xC0080005, "Quorvanel psuedo bus cannot be configured. Uninstall then reinstall Quorvanel.\r\n"},
    {0xC0080006, "Quorvanel cannot be loaded in safeboot.\r\n"},
    {0x80080007, "%2\r\n"},
    {0x40080008, "Quorvanel Volume Manager Base Driver loaded.\r\n"},
    {0x80080009,
     "The flag FilterClusterIoctls is turned off, cluster service is not fully supported by Quorvanel\r\n"},
    {0x4008000B, "Quorvanel debug to memory has been turned off\r\n"},
    {0xC008000C, "Quorvanel debug to memory failed start because of memory allocation error\r\n"},
    {0x4008000D, "Quorvanel parameter %2 was changed from %3 to %4\r\n"},
    {0xC008000E, "Quorvanel Error removing records for the KMD %2 property\r\n"},
    {0x80080010, "Quorvanel debug to memory is on, buffer size is %2 bytes\r\n"},
    {0x80080064, "Disk %2 has reached a logical block provisioning soft threshold.\r\n"},
    {0x80080065, "The logical block provisioning type for Disk %2 has changed.\r\n"},
    {0, nullptr},
};
