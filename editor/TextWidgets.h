#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Caption above the stem toggles.
class Text2 : public juce::Label
{
public:
    Text2();

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Text2)
};

// Smaller, dimmer caption for the link line and the version line.
class TertiaryCaption : public juce::Label
{
public:
    TertiaryCaption();

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TertiaryCaption)
};
