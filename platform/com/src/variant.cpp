// VARIANT ownership: a value owns its string, its interface reference and its
// array; a reference (VT_BYREF) owns nothing.
#include "qvcom/oaidl.h"

#include <cstring>

namespace
{

// Lists the base types this code can carry by value. VT_VARIANT is left out on purpose: it is
// accepted only behind VT_ARRAY or VT_BYREF, which known() checks for itself.
bool known_scalar(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I4:
    case VT_INT:
    case VT_UI4:
    case VT_UI1:
    case VT_BOOL:
    case VT_ERROR:
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return true;
    default:
        return false;
    }
}

bool known(VARTYPE vt)
{
    VARTYPE base = vt & VT_TYPEMASK;
    // Any flag bit besides VT_ARRAY and VT_BYREF refuses the type outright, whatever its base is.
    if ((vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) != 0)
        return false;
    // Tested before VT_BYREF, so a reference to an array (both flags set) is judged here by its
    // element type.
    if (vt & VT_ARRAY)
        return base != VT_EMPTY && base != VT_NULL && (known_scalar(base) || base == VT_VARIANT);
    if (vt & VT_BYREF)
        return base != VT_EMPTY && base != VT_NULL && (known_scalar(base) || base == VT_VARIANT);
    return known_scalar(vt);
}

} // namespace

void VariantInit(VARIANT *value)
{
    std::memset(value, 0, sizeof *value);
    value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT *value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    if (!known(value->vt))
        return DISP_E_BADVARTYPE;
    // With VT_BYREF also set, the array belongs to someone else and must not be destroyed here.
    if (value->vt & VT_ARRAY && !(value->vt & VT_BYREF)) {
        // If the array cannot be destroyed, the value keeps its type and pointer, so the caller
        // still holds it.
        HRESULT hr = SafeArrayDestroy(value->parray);
        if (FAILED(hr))
            return hr;
    } else if (value->vt == VT_BSTR) {
        SysFreeString(value->bstrVal);
    } else if (value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) {
        // IDispatch derives from IUnknown: both release through the first slot
        // set.
        IUnknown *object = value->vt == VT_UNKNOWN ? value->punkVal : value->pdispVal;
        if (object != nullptr)
            object->Release();
    }
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT *dest, const VARIANT *source)
{
    if (dest == nullptr || source == nullptr)
        return E_INVALIDARG;
    if (dest == source)
        return S_OK;
    if (!known(source->vt))
        return DISP_E_BADVARTYPE;
    // From here on a failure leaves dest as VT_EMPTY: its old contents are gone, and *dest is
    // assigned only once the copy is complete.
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr))
        return hr;
    // Takes type and payload bit for bit, which is enough for scalars and references; the branches
    // below replace or count whatever the new value must own.
    VARIANT copy = *source;
    if (source->vt & VT_BYREF) {
        // A reference stays the same reference.
    } else if (source->vt & VT_ARRAY) {
        copy.parray = nullptr;
        if (source->parray != nullptr) {
            hr = SafeArrayCopy(source->parray, &copy.parray);
            if (FAILED(hr))
                return hr;
        }
    } else if (source->vt == VT_BSTR) {
        if (source->bstrVal != nullptr) {
            // The length is passed explicitly, so embedded null characters survive the copy.
            copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
            if (copy.bstrVal == nullptr)
                return E_OUTOFMEMORY;
        }
    } else if (source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) {
        // Both values hold the same object, hence one more reference, which the VariantClear of
        // the copy gives back.
        IUnknown *object = source->vt == VT_UNKNOWN ? source->punkVal : source->pdispVal;
        if (object != nullptr)
            object->AddRef();
    }
    *dest = copy;
    return S_OK;
}
