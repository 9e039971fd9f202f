/*
 * Opens the plug-in's editor, finds and clicks its widgets, and compares what it draws with
 * expected colours. A test goes from openEditor through panelOf or child to click, then calls
 * render again, since an image keeps the state at the moment it was made. Lookups throw when a
 * widget is absent, which fails the test instead of dereferencing null.
 */
#pragma once

#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace juce::detail
{
// JUCE's own one-message step of the Linux event loop; modal loops are off in this build,
// so runDispatchLoopUntil is not available.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace editor_test
{
// Delivers every message already posted (button clicks arrive as posted messages).
inline void dispatchPendingMessages()
{
    // The cap of 1000 ends the loop even if handlers keep posting new messages.
    for (int i = 0; i < 1000 && juce::detail::dispatchNextMessageOnSystemQueue (true); ++i)
    {
    }
}

// triggerClick merely posts the click; without the dispatch the button's handlers would not have
// run on return.
inline void click (juce::Button& button)
{
    button.triggerClick();
    dispatchPendingMessages();
}

// The caller owns the editor and must destroy it before the processor it refers to.
inline std::unique_ptr<juce::AudioProcessorEditor> openEditor (AudioPluginAudioProcessor& processor)
{
    return std::unique_ptr<juce::AudioProcessorEditor> (processor.createEditor());
}

inline juce::Component& panelOf (juce::Component& editor)
{
    auto* panel = editor.getChildComponent (0);
    if (panel == nullptr)
        throw std::runtime_error ("editor has no panel");
    return *panel;
}

// Searches the panel's direct children. An unknown ID and a child of another type both leave a
// null pointer after the cast, so they give the same exception.
template <typename Type = juce::Component>
Type& child (juce::Component& editor, const juce::String& id)
{
    auto* found = dynamic_cast<Type*> (panelOf (editor).findChildWithID (id));
    if (found == nullptr)
        throw std::runtime_error ("no child with id " + id.toStdString());
    return *found;
}

inline juce::Image render (juce::Component& component)
{
    // Scale 1.0 keeps image coordinates equal to component coordinates.
    return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
}

inline std::string describe (juce::Colour c)
{
    return c.toDisplayString (true).toStdString();
}

// The largest difference in a single channel, not the sum: 0xFF323033 and 0xFF343133 are 2 apart.
inline int channelDistance (juce::Colour a, juce::Colour b)
{
    return juce::jmax (std::abs ((int) a.getRed() - (int) b.getRed()),
                       std::abs ((int) a.getGreen() - (int) b.getGreen()),
                       std::abs ((int) a.getBlue() - (int) b.getBlue()),
                       std::abs ((int) a.getAlpha() - (int) b.getAlpha()));
}

inline testing::AssertionResult colourNear (juce::Colour actual, juce::Colour expected, int tolerance)
{
    const auto distance = channelDistance (actual, expected);
    if (distance <= tolerance)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "colour " << describe (actual) << " differs from expected "
                                       << describe (expected) << " by " << distance
                                       << " (tolerance " << tolerance << ")";
}

// The pixel of an area with the highest summed RGB: the most covered glyph pixel of light text.
inline juce::Colour brightestPixel (const juce::Image& image, juce::Rectangle<int> area)
{
    juce::Colour best;
    // Starting below 0 lets a black pixel, sum 0, be taken too; an empty area returns the default
    // transparent black.
    int bestSum = -1;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto c = image.getPixelAt (x, y);
            const auto sum = (int) c.getRed() + (int) c.getGreen() + (int) c.getBlue();
            if (sum > bestSum)
            {
                bestSum = sum;
                best = c;
            }
        }
    return best;
}
} // namespace editor_test
