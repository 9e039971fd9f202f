/*
 * Turns the two stem switches into a list of names, vocals first; with both off the list is empty.
 */
#include "RenderSettings.h"

std::vector<std::string> RenderSettings::stems() const
{
    std::vector<std::string> names;
    if (writeVocals)
        names.emplace_back ("vocals");
    if (writeInstrumental)
        names.emplace_back ("instrumental");
    return names;
}
