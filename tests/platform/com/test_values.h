// Automation values built in one line for tests.
#pragma once

#include "qvcom/oleauto.h"

#include <string>

namespace qvcomtest
{

// A value of 4-byte type `vt` (or a reference to fill in afterwards).
inline VARIANT i4(VARTYPE vt, int32_t v)
{
    VARIANT r;
    VariantInit(&r);
    r.vt = vt;
    r.lVal = v;
    return r;
}

inline VARIANT text(const std::u16string &s)
{
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_BSTR;
    r.bstrVal = SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size()));
    return r;
}

} // namespace qvcomtest
