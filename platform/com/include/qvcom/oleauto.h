// Automation types: length-prefixed strings (BSTR), tagged values (VARIANT)
// and bounded arrays (SAFEARRAY). Each owns what it holds: clearing a VARIANT
// or destroying an array frees its strings and releases its interfaces, and
// every copy made here is deep (new strings, added references, new arrays).
#pragma once

#include "qvcom/guid.h"
#include "qvcom/hresult.h"

#include <cstdint>

struct IUnknown;
struct IDispatch;

// A string of UTF-16 units with its length in front, so it may hold NULs; it
// is also NUL-terminated. A null BSTR is the empty string.
typedef OLECHAR *BSTR;

// A copy of the NUL-terminated `text` (null for null text or no memory).
BSTR SysAllocString(const OLECHAR *text);
// `length` units of `text` (which may hold NULs), or `length` zeroed units
// when `text` is null.
BSTR SysAllocStringLen(const OLECHAR *text, uint32_t length);
uint32_t SysStringLen(BSTR text);
void SysFreeString(BSTR text);

typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_UI1 = 17,
    VT_UI4 = 19,
    VT_INT = 22,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAY;
struct VARIANT;

struct VARIANT {
    VARTYPE vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        int32_t lVal;         // VT_I4
        int32_t intVal;       // VT_INT
        uint32_t ulVal;       // VT_UI4
        uint8_t bVal;         // VT_UI1
        VARIANT_BOOL boolVal; // VT_BOOL
        SCODE scode;          // VT_ERROR
        BSTR bstrVal;         // VT_BSTR
        IUnknown *punkVal;    // VT_UNKNOWN
        IDispatch *pdispVal;  // VT_DISPATCH
        SAFEARRAY *parray;    // VT_ARRAY | type
        int32_t *plVal;       // VT_BYREF | VT_I4
        int32_t *pintVal;     // VT_BYREF | VT_INT
        uint32_t *pulVal;     // VT_BYREF | VT_UI4
        uint8_t *pbVal;       // VT_BYREF | VT_UI1
        VARIANT_BOOL *pboolVal;
        SCODE *pscode;
        BSTR *pbstrVal;
        IUnknown **ppunkVal;
        IDispatch **ppdispVal;
        SAFEARRAY **pparray;
        VARIANT *pvarVal; // VT_BYREF | VT_VARIANT
        void *byref;
    };
};
typedef VARIANT VARIANTARG;

void VariantInit(VARIANT *value);
// Frees what `value` owns and leaves it VT_EMPTY. A reference (VT_BYREF)
// owns nothing. DISP_E_BADVARTYPE (and `value` untouched) for a type this
// layer does not know.
HRESULT VariantClear(VARIANT *value);
// Clears `dest`, then makes it a deep copy of `source`; a reference is copied
// as the same reference. On failure `dest` is VT_EMPTY.
HRESULT VariantCopy(VARIANT *dest, const VARIANT *source);

struct SAFEARRAYBOUND {
    uint32_t cElements;
    int32_t lLbound;
};

#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

// Bounds are kept right-most dimension first, as the index vectors are.
struct SAFEARRAY {
    uint16_t cDims;
    uint16_t fFeatures;
    uint32_t cbElements;
    uint32_t cLocks;
    void *pvData;
    SAFEARRAYBOUND rgsabound[1];
};

// Element types: VT_I4, VT_INT, VT_UI4, VT_UI1, VT_BOOL, VT_ERROR, VT_BSTR,
// VT_UNKNOWN, VT_DISPATCH, VT_VARIANT; null for another type, no dimensions
// or a size that does not fit in memory. `bounds[0]` is the left-most
// dimension. Elements start zeroed (empty strings, null interfaces, VT_EMPTY).
SAFEARRAY *SafeArrayCreate(VARTYPE vt, uint32_t dims, const SAFEARRAYBOUND *bounds);
SAFEARRAY *SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t elements);
// DISP_E_ARRAYISLOCKED while data is accessed; frees every element.
HRESULT SafeArrayDestroy(SAFEARRAY *array);
HRESULT SafeArrayGetVartype(SAFEARRAY *array, VARTYPE *vt);
uint32_t SafeArrayGetDim(SAFEARRAY *array);
// `dim` counts from 1 (the left-most); DISP_E_BADINDEX outside 1..cDims.
HRESULT SafeArrayGetLBound(SAFEARRAY *array, uint32_t dim, int32_t *bound);
HRESULT SafeArrayGetUBound(SAFEARRAY *array, uint32_t dim, int32_t *bound);
// `indices[0]` indexes the right-most dimension. Put stores a copy of `value`
// (for VT_BSTR a BSTR, for interfaces the pointer, for VT_VARIANT a VARIANT
// *), freeing the element it replaces; Get writes a copy the caller owns
// (a VARIANT is overwritten, not cleared). DISP_E_BADINDEX for an index out
// of bounds, E_INVALIDARG for null pointers.
HRESULT SafeArrayPutElement(SAFEARRAY *array, const int32_t *indices, const void *value);
HRESULT SafeArrayGetElement(SAFEARRAY *array, const int32_t *indices, void *value);
// Direct access to the elements; the array cannot be destroyed until each
// access is ended.
HRESULT SafeArrayAccessData(SAFEARRAY *array, void **data);
HRESULT SafeArrayUnaccessData(SAFEARRAY *array);
// A deep copy (null in `*copy` on failure).
HRESULT SafeArrayCopy(SAFEARRAY *array, SAFEARRAY **copy);
