// The generic personality (the target as it is) and the family registry.
#include "personality.h"

namespace simsan
{

const Personality kGenericPersonality = {
    "generic", nullptr, {}, nullptr, {}, nullptr, nullptr, {}, nullptr, nullptr, nullptr, nullptr,
};

const Personality *personality_for(std::string_view family)
{
    if (family == "kalderion")
        return &kKalderionPersonality;
    if (family == "qrt")
        return &kQrtPersonality;
    // The other makers' families.
    if (family == "malvine" || family == "dorva")
        return &kWyrlPersonality;
    static const Personality *const others[] = {
        &kFenquilPersonality, &kBrastovinePersonality, &kNetappPersonality, &kIbmPersonality,
        &kHitachiPersonality, &kHpxpPersonality,       &kHphsvPersonality};
    for (const Personality *p : others)
        if (family == p->family)
            return p;
    return &kGenericPersonality;
}

} // namespace simsan
