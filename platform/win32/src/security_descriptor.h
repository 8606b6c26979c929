// The platform's security descriptor: whom its DACL lets in. An object's
// descriptor decides who may open it by name.
#pragma once

#include <cstdint>

namespace qvwin
{

inline constexpr uint32_t kDescriptorMarker = 0x44534451; // "QDSD"

struct SecurityDescriptor {
    uint32_t marker = kDescriptorMarker;
    bool hasDacl = false;  // without a DACL everyone is let in
    bool system = false;   // SY
    bool admins = false;   // BA
    bool everyone = false; // WD, AU, BU
};

// The descriptor at `p`, or null when it is not one of this platform's.
const SecurityDescriptor *security_descriptor_of(const void *p);
// True when callers that are not administrators are let in.
bool admits_everyone(const SecurityDescriptor *d);

} // namespace qvwin
