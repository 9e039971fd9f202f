#include "TextWidgets.h"

#include "Palette.h"

// The colour is set on the component so the captions keep it under any look and feel.
Text2::Text2()
    : juce::Label ({}, {})
{
    setFont (juce::FontOptions (14.0f, juce::Font::plain));
    setColour (juce::Label::textColourId, juce::Colour (Palette::greyText));
}

TertiaryCaption::TertiaryCaption()
    : juce::Label ({}, {})
{
    setFont (juce::FontOptions (12.0f, juce::Font::plain));
    setColour (juce::Label::textColourId, juce::Colour (Palette::dimText));
}
