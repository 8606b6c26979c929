// The registration table of the array modules, run once at driver start in
// this order (the registry is walked newest first, so the claim walk asks
// "bv" first and "generic" last).
#include "lam_ops.h"

const MpxLamRegistrationFn mpxLamRegistrationTable[] = {
    GenericKLam_register,  KalderionKLam_register, QuendKLam_register,
    VortagenKLam_register, HphsvKLam_register,     EssKLam_register,
    HpxpKLam_register,     MalvineKLam_register,   HitachiKLam_register,
    DorvaKLam_register,    ZepKLam_register,       NetappKLam_register,
    FenquilKLam_register,  BvKLam_register,        nullptr,
};
