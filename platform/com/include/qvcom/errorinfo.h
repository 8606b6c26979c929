// A thread's error information: the text of the last failing call a client
// proxy made on it (the server's EXCEPINFO description), so that a caller of
// a typed method, which has no exception record, can still read why it
// failed.
#pragma once

#include "qvcom/oleauto.h"
#include "qvcom/unknwn.h"

struct IErrorInfo : IUnknown {
    // A copy of the text for the caller to free.
    virtual HRESULT GetDescription(BSTR *description) = 0;

protected:
    ~IErrorInfo() = default;
};

extern const IID IID_IErrorInfo;

// Takes the thread's error information (the thread has none afterwards):
// S_OK with it, S_FALSE and null when there is none.
HRESULT GetErrorInfo(uint32_t reserved, IErrorInfo **info);
// Replaces the thread's error information (null clears it); the thread
// holds a reference of its own.
HRESULT SetErrorInfo(uint32_t reserved, IErrorInfo *info);

namespace qvcom
{

// Sets the thread's error information to `text` (a copy), or clears it for
// null.
void set_error_text(BSTR text);

} // namespace qvcom
