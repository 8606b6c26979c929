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
    return &kGenericPersonality;
}

} // namespace simsan
