// GUIDs (class, interface and library ids) and their registry text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include "qvcom/hresult.h"
#include "qvwin/guiddef.h"

#include <cstdint>
#include <cstring>

typedef char16_t OLECHAR;
typedef OLECHAR *LPOLESTR;
typedef const OLECHAR *LPCOLESTR;

typedef GUID IID;
typedef GUID CLSID;
typedef CLSID *LPCLSID;
typedef const GUID &REFGUID;
typedef const IID &REFIID;
typedef const CLSID &REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator==(REFGUID a, REFGUID b)
{
    return IsEqualGUID(a, b);
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

extern const GUID GUID_NULL;

// The braced form only, hex digits in either case; CO_E_CLASSSTRING for any
// other text (the GUID is then GUID_NULL), E_INVALIDARG for null pointers.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
#define IIDFromString CLSIDFromString
// Writes the braced form in upper case with its terminating NUL; returns the
// characters written (39 with the NUL), or 0 when `size` is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int size);
