// Each thread's error information.
#include "qvcom/errorinfo.h"

#include "qvcom/comobject.h"

// Holds one error object per thread and passes its ownership in and out. set_error_text wraps a
// copy of the text in an ErrorText and stores it through SetErrorInfo; GetErrorInfo takes it out
// again. Since the slot is thread-local, an error has to be read on the thread that set it.
const IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

namespace
{

class ErrorText final : public IErrorInfo, public qvcom::ComObjectBase
{
public:
    explicit ErrorText(BSTR text) : m_text(SysAllocStringLen(text, SysStringLen(text))) {}
    ~ErrorText() override { SysFreeString(m_text); }
    QV_COM_IUNKNOWN
    HRESULT GetDescription(BSTR *description) override
    {
        if (description == nullptr)
            return E_POINTER;
        *description = SysAllocStringLen(m_text, SysStringLen(m_text));
        // A null copy is a failure only when there was text to copy.
        return *description != nullptr || m_text == nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    std::span<const qvcom::ComInterfaceEntry> interfaces() override
    {
        static const qvcom::ComInterfaceEntry table[] = {
            qvcom::com_entry<ErrorText, IErrorInfo>(IID_IErrorInfo)};
        return table;
    }
    BSTR m_text;
};

// The thread's error information: a reference it holds, released at exit.
struct ThreadError {
    IErrorInfo *info = nullptr;
    ~ThreadError()
    {
        if (info != nullptr)
            info->Release();
    }
};

thread_local ThreadError t_error;

} // namespace

HRESULT GetErrorInfo(uint32_t, IErrorInfo **info)
{
    if (info == nullptr)
        return E_INVALIDARG;
    *info = t_error.info;
    // The slot's reference moves to the caller, so a second call in a row gives S_FALSE.
    t_error.info = nullptr;
    return *info != nullptr ? S_OK : S_FALSE;
}

HRESULT SetErrorInfo(uint32_t, IErrorInfo *info)
{
    if (info != nullptr)
        info->AddRef();
    // The new object gained its reference first, so setting the one already stored cannot destroy
    // it.
    if (t_error.info != nullptr)
        t_error.info->Release();
    t_error.info = info;
    return S_OK;
}

namespace qvcom
{

void set_error_text(BSTR text)
{
    IErrorInfo *info = nullptr;
    if (text != nullptr)
        info = new (std::nothrow) ErrorText(text);
    // With null text, or when the allocation fails, this clears the earlier error.
    SetErrorInfo(0, info);
    if (info != nullptr)
        info->Release();
}

} // namespace qvcom
