// What the machine learns of this process's class objects: the activator is
// told of each registration, suspension and revocation, and the process
// serves activations on its socket run/com/<pid>.sock while it has any.
#pragma once

#include "qvcom/guid.h"

namespace qvcom
{

// Starts the socket with the first registration. S_OK also when no machine
// runs (the class object is then this process's only); the activator's
// refusal otherwise.
HRESULT announce_registration(REFCLSID clsid, bool suspended);
// `last`: the process has no class object left, and its socket closes.
void announce_revocation(REFCLSID clsid, bool last);
void announce_suspension(bool suspended);

} // namespace qvcom
