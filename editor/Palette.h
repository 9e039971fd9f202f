#pragma once

#include <juce_graphics/juce_graphics.h>

// Colours of the plug-in window, as ARGB.
namespace Palette
{
inline constexpr juce::uint32 background = 0xFF323033;
inline constexpr juce::uint32 lightText = 0xFFF4F4F4;
inline constexpr juce::uint32 accent = 0xFFF8D231;
inline constexpr juce::uint32 greyText = 0xFFBBBABB;
inline constexpr juce::uint32 dimText = 0xFF8D8C8D;
inline constexpr juce::uint32 toggleDisc = 0x33BBBABB;  // greyText at alpha 0.2
inline constexpr juce::uint32 separator = 0x1AF4F4F4;   // lightText at alpha 0.1
} // namespace Palette
