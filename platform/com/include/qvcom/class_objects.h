// A local server's class objects: registered by CoRegisterClassObject,
// suspended until resumed when registered REGCLS_SUSPENDED, handed out to
// activations only while resumed, and released when revoked.
#pragma once

#include "qvcom/unknwn.h"

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10

#define REGCLS_SINGLEUSE 0
#define REGCLS_MULTIPLEUSE 1
#define REGCLS_MULTI_SEPARATE 2
#define REGCLS_SUSPENDED 4

#define CO_E_OBJNOTREG ((HRESULT)0x800401FBu)
#define CO_E_OBJISREG ((HRESULT)0x800401FCu)

// Only CLSCTX_LOCAL_SERVER classes (else E_INVALIDARG); REGCLS_MULTIPLEUSE
// or REGCLS_SINGLEUSE, optionally with REGCLS_SUSPENDED. Servers run as
// administrators: anyone else gets CO_E_WRONG_SERVER_IDENTITY.
// CO_E_OBJISREG when the class already has an object in this process,
// CO_E_NOTINITIALIZED on a thread that holds no apartment.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown *object, uint32_t context, uint32_t flags,
                              uint32_t *cookie);
// CO_E_OBJNOTREG for a cookie this process did not hand out.
HRESULT CoRevokeClassObject(uint32_t cookie);
// Every class object of the process at once.
HRESULT CoResumeClassObjects();
HRESULT CoSuspendClassObjects();

namespace qvcom
{

// The class object an activation of `clsid` gets (with a reference added):
// S_OK, or CO_E_OBJNOTREG when none is registered or it is suspended. A
// single-use object is handed out once.
HRESULT active_class_object(REFCLSID clsid, IUnknown **object);

} // namespace qvcom
