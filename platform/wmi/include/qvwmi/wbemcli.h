// WMI as the product queries it: connect to a namespace, run a WQL query,
// walk the objects it returns and read their properties.
//
// Namespaces: "root\wmi", whose class MSiSCSIInitiator_SessionClass lists
// the sessions of the machine's iSCSI initiator. The simulated machines
// reach their storage over the fabric's ports, never over iSCSI, so the
// class has no instances; "Root\CIMV2", whose class
// Win32_ComputerSystemProduct is the machine's one hardware identity (UUID,
// Vendor, Name, IdentifyingNumber), Win32_Volume its mounted basic volumes
// (DeviceID "\\?\Volume{GUID}\", Name "E:\" or the DeviceID for a volume
// without a letter, DriveLetter) from the registry's MountedDevices, and
// Win32_DiskPartition the used entries of each disk's partition table
// (DiskIndex, Index, Name, Type: "Installable File System" for FAT and NTFS
// partitions, StartingOffset, Size). A simulated machine is in no failover
// cluster: it has no "Root\mscluster". Queries are "SELECT * FROM <class>"
// or "SELECT <property>, ... FROM <class>", optionally with "WHERE p = 'v'"
// and more such equalities joined by AND (the value in ' or " quotes, a
// backslash escaping a backslash or a quote; compared with the property's
// text without regard to case, numbers in decimal). Every call returns an
// HRESULT.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int32_t QV_HRESULT;

#define WBEM_S_NO_ERROR 0
#define WBEM_S_FALSE 1
#define WBEM_E_FAILED ((QV_HRESULT)0x80041001)
#define WBEM_E_NOT_FOUND ((QV_HRESULT)0x80041002)
#define WBEM_E_INVALID_PARAMETER ((QV_HRESULT)0x80041008)
#define WBEM_E_TYPE_MISMATCH ((QV_HRESULT)0x80041005)
#define WBEM_E_INVALID_NAMESPACE ((QV_HRESULT)0x8004100E)
#define WBEM_E_INVALID_CLASS ((QV_HRESULT)0x80041010)
#define WBEM_E_INVALID_QUERY ((QV_HRESULT)0x80041017)
#define WBEM_E_INVALID_QUERY_TYPE ((QV_HRESULT)0x80041018)

// Authentication services and authorisation of a proxy blanket.
#define QV_RPC_C_AUTHN_NONE 0u
#define QV_RPC_C_AUTHN_WINNT 10u
#define QV_RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu
#define QV_RPC_C_AUTHZ_NONE 0u
#define QV_RPC_C_AUTHZ_DEFAULT 0xFFFFFFFFu

typedef struct QvWbemLocator QvWbemLocator;
typedef struct QvWbemServices QvWbemServices;
typedef struct QvWbemEnum QvWbemEnum;
typedef struct QvWbemObject QvWbemObject;

#ifdef __cplusplus
extern "C" {
#endif

// WBEM_E_INVALID_NAMESPACE for a namespace this machine does not have.
QV_HRESULT QvWbemConnectServer(const char *nameSpace, QvWbemServices **services);
// The locator a COM client connects through: CO_E_NOTINITIALIZED on a thread
// that holds no COM initialisation. Its connections are those of
// QvWbemConnectServer.
QV_HRESULT QvWbemCreateLocator(QvWbemLocator **locator);
QV_HRESULT QvWbemLocatorConnect(QvWbemLocator *locator, const char *nameSpace, QvWbemServices **services);
void QvWbemReleaseLocator(QvWbemLocator *locator);
// The security of the calls made through `services` (the levels of
// qvcom/objbase.h); E_INVALIDARG for a service, authorisation or level this
// layer does not know. The calls run in the caller's process, as the
// caller: the blanket is kept and changes nothing else.
QV_HRESULT QvWbemSetProxyBlanket(QvWbemServices *services, uint32_t authnService, uint32_t authzService,
                                 uint32_t authnLevel, uint32_t impLevel);
void QvWbemReleaseServices(QvWbemServices *services);
// `language` must be "WQL" (else WBEM_E_INVALID_QUERY_TYPE);
// WBEM_E_INVALID_QUERY for another form of query, WBEM_E_INVALID_CLASS for
// a class the namespace does not have.
QV_HRESULT QvWbemExecQuery(QvWbemServices *services, const char *language, const char *query,
                           QvWbemEnum **result);
// The next object (the caller releases it), or WBEM_S_FALSE and null at the
// end.
QV_HRESULT QvWbemNext(QvWbemEnum *result, QvWbemObject **object);
void QvWbemReleaseEnum(QvWbemEnum *result);
void QvWbemReleaseObject(QvWbemObject *object);
// A property as text (numbers in decimal) into `size` bytes;
// WBEM_E_NOT_FOUND for a property the object lacks.
QV_HRESULT QvWbemGetString(QvWbemObject *object, const char *property, char *text, size_t size);
QV_HRESULT QvWbemGetUint(QvWbemObject *object, const char *property, uint64_t *value);
// An array of embedded objects: its length, and item `index` (the caller
// releases it).
QV_HRESULT QvWbemGetArrayLength(QvWbemObject *object, const char *property, size_t *length);
QV_HRESULT QvWbemGetArrayObject(QvWbemObject *object, const char *property, size_t index,
                                QvWbemObject **item);

#ifdef __cplusplus
}
#endif
