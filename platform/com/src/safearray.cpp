// SAFEARRAY: a header block [element VARTYPE, padded][SAFEARRAY][further
// bounds] and a separate zeroed data block. Elements are laid out with the
// right-most dimension varying fastest.
#include "qvcom/oaidl.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace
{

// Creates, copies, reads, writes and destroys typed arrays of 1 to 64 dimensions. Callers hold a
// pointer to the SAFEARRAY inside its header block, and the element type is read back from the
// bytes in front of it; that type decides how an element is copied or freed. Bounds are stored in
// the reverse of the order given to SafeArrayCreate, so code that takes dimension numbers or
// recreates an array has to turn them round. Copies own their strings and interface references.
// Locks taken by SafeArrayAccessData must be released before SafeArrayDestroy will free anything.
constexpr size_t kPrefix = alignof(SAFEARRAY) > sizeof(VARTYPE) ? alignof(SAFEARRAY) : sizeof(VARTYPE);

// Bytes per element, where 0 means the type is not supported and makes SafeArrayCreate fail. A
// type added here that owns memory also needs cases in features_of, free_element and copy_element.
uint32_t element_size(VARTYPE vt)
{
    switch (vt) {
    case VT_I4:
    case VT_INT:
    case VT_UI4:
    case VT_ERROR:
        return 4;
    case VT_UI1:
        return 1;
    case VT_BOOL:
        return sizeof(VARIANT_BOOL);
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return sizeof(void *);
    case VT_VARIANT:
        return sizeof(VARIANT);
    default:
        return 0;
    }
}

uint16_t features_of(VARTYPE vt)
{
    switch (vt) {
    case VT_BSTR:
        return FADF_HAVEVARTYPE | FADF_BSTR;
    case VT_UNKNOWN:
        return FADF_HAVEVARTYPE | FADF_UNKNOWN;
    case VT_DISPATCH:
        return FADF_HAVEVARTYPE | FADF_DISPATCH;
    case VT_VARIANT:
        return FADF_HAVEVARTYPE | FADF_VARIANT;
    default:
        return FADF_HAVEVARTYPE;
    }
}

// Steps back from the public pointer to the start of the allocation. This is the address calloc
// returned, so it is the one to pass to free, and it is where the VARTYPE sits.
unsigned char *block_of(SAFEARRAY *array)
{
    return reinterpret_cast<unsigned char *>(array) - kPrefix;
}

VARTYPE vartype_of(SAFEARRAY *array)
{
    // Copied out with memcpy because the prefix is raw bytes, not a declared VARTYPE object.
    VARTYPE vt;
    std::memcpy(&vt, block_of(array), sizeof vt);
    return vt;
}

size_t header_bytes(uint32_t dims)
{
    // SAFEARRAY already contains the first bound, so three dimensions need room for two more.
    // `dims` must be at least 1, or the subtraction wraps.
    return kPrefix + sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
}

// Total elements, or false when the count or its byte size overflows.
bool element_count(const SAFEARRAY *array, size_t &count)
{
    count = 1;
    for (uint32_t i = 0; i < array->cDims; ++i) {
        size_t n = array->rgsabound[i].cElements;
        // Tests by division before multiplying, since the product itself could wrap. A dimension
        // of 0 skips the test and makes the count 0.
        if (n != 0 && count > SIZE_MAX / n)
            return false;
        count *= n;
    }
    // The count alone may fit while count times element size does not; this bounds the byte size
    // too.
    return count <= SIZE_MAX / (array->cbElements == 0 ? 1 : array->cbElements);
}

// Finds an element from one index per dimension, with indices[0] for the right-most. An array
// created with bounds {2, 3} and lower bounds 0 stores 3 first; indices {2, 1} give 2 * 1 + 1 * 3
// = 5, the last of six elements. An index outside its bounds returns null with DISP_E_BADINDEX.
void *element_at(SAFEARRAY *array, const int32_t *indices, HRESULT &hr)
{
    size_t offset = 0;
    size_t stride = 1;
    for (uint32_t i = 0; i < array->cDims; ++i) {
        const SAFEARRAYBOUND &bound = array->rgsabound[i];
        // Subtracted in 64 bits, as an int32_t difference could overflow with a large negative
        // lower bound.
        int64_t relative = int64_t{indices[i]} - bound.lLbound;
        if (relative < 0 || relative >= int64_t{bound.cElements}) {
            hr = DISP_E_BADINDEX;
            return nullptr;
        }
        offset += static_cast<size_t>(relative) * stride;
        stride *= bound.cElements;
    }
    hr = S_OK;
    return static_cast<unsigned char *>(array->pvData) + offset * array->cbElements;
}

// Releases what one element owns. Strings and interface pointers are also set to null, so freeing
// the same slot again does nothing.
void free_element(VARTYPE vt, void *element)
{
    switch (vt) {
    case VT_BSTR:
        SysFreeString(*static_cast<BSTR *>(element));
        *static_cast<BSTR *>(element) = nullptr;
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        IUnknown *object = vt == VT_UNKNOWN ? *static_cast<IUnknown **>(element)
                                            : static_cast<IUnknown *>(*static_cast<IDispatch **>(element));
        if (object != nullptr)
            object->Release();
        *static_cast<void **>(element) = nullptr;
        break;
    }
    case VT_VARIANT:
        VariantClear(static_cast<VARIANT *>(element));
        break;
    default:
        break;
    }
}

// Writes into `dest` (owning nothing) a copy of the element at `source`.
HRESULT copy_element(VARTYPE vt, void *dest, const void *source, uint32_t size)
{
    switch (vt) {
    case VT_BSTR: {
        BSTR text = *static_cast<const BSTR *>(source);
        BSTR copy = nullptr;
        // Copied by length, not up to a terminator, because a BSTR may contain null characters. A
        // null string stays null and is not an error.
        if (text != nullptr && (copy = SysAllocStringLen(text, SysStringLen(text))) == nullptr)
            return E_OUTOFMEMORY;
        *static_cast<BSTR *>(dest) = copy;
        return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        void *pointer = *static_cast<void *const *>(source);
        if (pointer != nullptr) {
            IUnknown *object = vt == VT_UNKNOWN ? static_cast<IUnknown *>(pointer)
                                                : static_cast<IUnknown *>(static_cast<IDispatch *>(pointer));
            // The copy shares the object and so needs a reference of its own; free_element gives
            // it back later.
            object->AddRef();
        }
        *static_cast<void **>(dest) = pointer;
        return S_OK;
    }
    case VT_VARIANT:
        // VariantCopy clears its destination first, so raw memory has to become a valid empty
        // VARIANT before the call.
        VariantInit(static_cast<VARIANT *>(dest));
        return VariantCopy(static_cast<VARIANT *>(dest), static_cast<const VARIANT *>(source));
    default:
        std::memcpy(dest, source, size);
        return S_OK;
    }
}

void free_elements(SAFEARRAY *array)
{
    VARTYPE vt = vartype_of(array);
    size_t count = 0;
    // The result can be ignored: SafeArrayCreate has already refused bounds that overflow.
    element_count(array, count);
    auto *data = static_cast<unsigned char *>(array->pvData);
    for (size_t i = 0; i < count; ++i)
        free_element(vt, data + i * array->cbElements);
}

} // namespace

SAFEARRAY *SafeArrayCreate(VARTYPE vt, uint32_t dims, const SAFEARRAYBOUND *bounds)
{
    uint32_t size = element_size(vt);
    // The limit of 64 also matches the fixed bounds buffer in SafeArrayCopy.
    if (size == 0 || dims == 0 || dims > 64 || bounds == nullptr)
        return nullptr;
    auto *block = static_cast<unsigned char *>(std::calloc(1, header_bytes(dims)));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, &vt, sizeof vt);
    auto *array = reinterpret_cast<SAFEARRAY *>(block + kPrefix);
    array->cDims = static_cast<uint16_t>(dims);
    array->fFeatures = features_of(vt);
    array->cbElements = size;
    // Turns the caller's left-to-right bounds round, so that rgsabound[0] is the right-most,
    // fastest varying dimension element_at expects.
    for (uint32_t i = 0; i < dims; ++i)
        array->rgsabound[i] = bounds[dims - 1 - i];
    size_t count = 0;
    if (!element_count(array, count)) {
        std::free(block);
        return nullptr;
    }
    // calloc zeroes: null strings and interfaces, VT_EMPTY variants.
    array->pvData = std::calloc(count == 0 ? 1 : count, size);
    if (array->pvData == nullptr) {
        std::free(block);
        return nullptr;
    }
    return array;
}

SAFEARRAY *SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t elements)
{
    SAFEARRAYBOUND bound{elements, lowerBound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY *array)
{
    if (array == nullptr)
        return S_OK;
    // A locked array is left untouched, as someone may still hold the pointer from
    // SafeArrayAccessData.
    if (array->cLocks != 0)
        return DISP_E_ARRAYISLOCKED;
    free_elements(array);
    std::free(array->pvData);
    std::free(block_of(array));
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY *array, VARTYPE *vt)
{
    if (array == nullptr || vt == nullptr)
        return E_INVALIDARG;
    *vt = vartype_of(array);
    return S_OK;
}

uint32_t SafeArrayGetDim(SAFEARRAY *array)
{
    return array == nullptr ? 0 : array->cDims;
}

HRESULT SafeArrayGetLBound(SAFEARRAY *array, uint32_t dim, int32_t *bound)
{
    if (array == nullptr || bound == nullptr)
        return E_INVALIDARG;
    // Dimensions count from 1 at the left. With two of them, dimension 1 is rgsabound[1] and
    // dimension 2 is rgsabound[0].
    if (dim < 1 || dim > array->cDims)
        return DISP_E_BADINDEX;
    *bound = array->rgsabound[array->cDims - dim].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY *array, uint32_t dim, int32_t *bound)
{
    if (array == nullptr || bound == nullptr)
        return E_INVALIDARG;
    if (dim < 1 || dim > array->cDims)
        return DISP_E_BADINDEX;
    // The bound is inclusive: lower bound 1 with 3 elements gives 3, and an empty dimension gives
    // one less than its lower bound.
    const SAFEARRAYBOUND &b = array->rgsabound[array->cDims - dim];
    *bound = static_cast<int32_t>(int64_t{b.lLbound} + b.cElements - 1);
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY *array, const int32_t *indices, const void *value)
{
    if (array == nullptr || indices == nullptr)
        return E_INVALIDARG;
    VARTYPE vt = vartype_of(array);
    // Strings and interfaces are passed by value (the pointer itself), every
    // other type through a pointer to it.
    bool byPointerValue = vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH;
    if (value == nullptr && !byPointerValue)
        return E_INVALIDARG;
    HRESULT hr;
    void *element = element_at(array, indices, hr);
    if (element == nullptr)
        return hr;
    // The new value is built here first. If copying fails the old element survives, and an element
    // may be stored over itself, since the copy exists before the old one is freed.
    alignas(VARIANT) unsigned char copy[sizeof(VARIANT)];
    // For a string or interface `value` is the element itself, so its own address serves as the
    // source; a null pointer is then a valid value.
    hr = byPointerValue ? copy_element(vt, copy, &value, array->cbElements)
                        : copy_element(vt, copy, value, array->cbElements);
    if (FAILED(hr))
        return hr;
    free_element(vt, element);
    // Moves the copy in byte for byte. Its ownership passes to the array, so the local buffer must
    // not be freed.
    std::memcpy(element, copy, array->cbElements);
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY *array, const int32_t *indices, void *value)
{
    if (array == nullptr || indices == nullptr || value == nullptr)
        return E_INVALIDARG;
    HRESULT hr;
    void *element = element_at(array, indices, hr);
    if (element == nullptr)
        return hr;
    // The caller owns the result. `value` is overwritten without being freed, so it should hold
    // nothing that still needs releasing.
    return copy_element(vartype_of(array), value, element, array->cbElements);
}

HRESULT SafeArrayAccessData(SAFEARRAY *array, void **data)
{
    if (array == nullptr || data == nullptr)
        return E_INVALIDARG;
    // Each successful call needs one SafeArrayUnaccessData; until then SafeArrayDestroy refuses
    // the array.
    ++array->cLocks;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY *array)
{
    if (array == nullptr)
        return E_INVALIDARG;
    if (array->cLocks == 0)
        return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY *array, SAFEARRAY **copy)
{
    if (copy == nullptr)
        return E_INVALIDARG;
    *copy = nullptr;
    if (array == nullptr)
        return S_OK;
    VARTYPE vt = vartype_of(array);
    SAFEARRAYBOUND bounds[64];
    // Back to the caller's order, because SafeArrayCreate reverses the bounds again.
    for (uint32_t i = 0; i < array->cDims; ++i)
        bounds[i] = array->rgsabound[array->cDims - 1 - i];
    SAFEARRAY *result = SafeArrayCreate(vt, array->cDims, bounds);
    if (result == nullptr)
        return E_OUTOFMEMORY;
    size_t count = 0;
    element_count(array, count);
    auto *from = static_cast<unsigned char *>(array->pvData);
    auto *to = static_cast<unsigned char *>(result->pvData);
    for (size_t i = 0; i < count; ++i) {
        HRESULT hr =
            copy_element(vt, to + i * array->cbElements, from + i * array->cbElements, array->cbElements);
        if (FAILED(hr)) {
            // Slots not reached yet are still zero from calloc, so destroying a half-filled copy
            // releases only what was copied.
            SafeArrayDestroy(result);
            return hr;
        }
    }
    *copy = result;
    return S_OK;
}
