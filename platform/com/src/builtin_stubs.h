// The server side of the interfaces that cross without being dispatch
// interfaces (the connection-point pair): their methods by fixed numbers.
#pragma once

#include "qvcom/oaidl.h"

namespace qvcom
{

// True when `iid` is such an interface; `hr` is then the call's outcome
// (the object queried for it, the method run) and `result` its value.
bool serve_builtin(IUnknown *object, REFIID iid, DISPID member, DISPPARAMS *params, VARIANT *result,
                   HRESULT &hr);

// A call frame with this DISPID asks whether the object answers the frame's
// interface (QueryInterface across the connection).
inline constexpr DISPID kQueryInterfaceCall = static_cast<DISPID>(0x7FFF0001);

} // namespace qvcom
