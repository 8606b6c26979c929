// The registration table of the array modules, run once at driver start in
// this order (the registry is walked newest first, so the claim walk asks
// "generic" last). The modules of the other families join in their places.
#include "lam_ops.h"

const MpxLamRegistrationFn mpxLamRegistrationTable[] = {
    GenericKLam_register,  KalderionKLam_register, QuendKLam_register,
    VortagenKLam_register, ZepKLam_register,       nullptr,
};
