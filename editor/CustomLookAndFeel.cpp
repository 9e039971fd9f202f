/*
 * Draws the window's labels and toggles in place of the stock JUCE look. The constructor sets
 * default colours, and the draw methods look most of them up through the component, so a colour
 * set on a single widget still wins. Toggles are drawn in two steps: drawToggleButton places the
 * text and calls drawTickBox for the disc, whose size comes from the class constants.
 */
#include "CustomLookAndFeel.h"

#include "Palette.h"

CustomLookAndFeel::CustomLookAndFeel()
{
    setColour (juce::ResizableWindow::backgroundColourId, juce::Colour (Palette::background));
    setColour (juce::ToggleButton::textColourId, juce::Colour (Palette::lightText));
    setColour (juce::Label::textColourId, juce::Colour (Palette::lightText));
    setColour (juce::HyperlinkButton::textColourId, juce::Colour (Palette::accent));
}

void CustomLookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    g.fillAll (label.findColour (juce::Label::backgroundColourId));

    // While a label is being edited its text editor shows the text, so drawing it here too would
    // double it.
    if (! label.isBeingEdited())
    {
        const auto alpha = label.isEnabled() ? 1.0f : 0.5f;
        const juce::Font font (getLabelFont (label));

        g.setColour (label.findColour (juce::Label::textColourId).withMultipliedAlpha (alpha));
        g.setFont (font);

        // The height decides how many lines fit: 20 px with a 14 px font gives 1.43, cut to 1. The
        // jmax keeps one line even when the box is lower than the font.
        const auto textArea = getLabelBorderSize (label).subtractedFrom (label.getLocalBounds());

        // A horizontal scale of 1 keeps captions at their designed width instead of squashing them.
        g.drawFittedText (label.getText(), textArea, label.getJustificationType(),
                          juce::jmax (1, (int) ((float) textArea.getHeight() / font.getHeight())),
                          1.0f);

        // Sets the colour for the drawRect at the end, faded like the text when the label is
        // disabled.
        g.setColour (label.findColour (juce::Label::outlineColourId).withMultipliedAlpha (alpha));
    }
    else if (label.isEnabled())
    {
        g.setColour (label.findColour (juce::Label::outlineColourId));
    }

    g.drawRect (label.getLocalBounds());
}

juce::BorderSize<int> CustomLookAndFeel::getLabelBorderSize (juce::Label&)
{
    // No border, so text starts exactly at the label's left edge and lines up with its neighbours.
    return {};
}

void CustomLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                                          bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // At 24 px high, 18 is capped to 15, tickWidth becomes 16.5 and the text starts about 28 px
    // in, just clear of the 24 px disc.
    const auto fontSize = juce::jmin (15.0f, (float) button.getHeight() * 0.75f);
    const auto tickWidth = fontSize * 1.1f;

    drawTickBox (g, button, 4.0f, ((float) button.getHeight() - tickWidth) * 0.5f,
                 tickWidth, tickWidth,
                 button.getToggleState(),
                 button.isEnabled(),
                 shouldDrawButtonAsHighlighted,
                 shouldDrawButtonAsDown);

    g.setColour (button.findColour (juce::ToggleButton::textColourId));
    g.setFont (fontSize);

    // Comes after setColour because it changes the opacity of the current colour; the disc is
    // already drawn and is not faded.
    if (! button.isEnabled())
        g.setOpacity (0.5f);

    // The disc is wider than the stock tick box, so the text keeps a little more distance.
    g.drawFittedText (button.getButtonText(),
                      button.getLocalBounds().withTrimmedLeft (juce::roundToInt (tickWidth) + 12)
                                             .withTrimmedRight (2),
                      juce::Justification::centredLeft, 10);
}

void CustomLookAndFeel::drawTickBox (juce::Graphics& g, juce::Component&,
                                     float, float, float, float,
                                     bool ticked, bool, bool, bool)
{
    // The disc has a fixed size whatever the button's height, anchored at its top-left corner.
    juce::Path disc;
    disc.addEllipse (0.0f, 0.0f, discDiameter, discDiameter);
    g.setColour (juce::Colour (Palette::toggleDisc));
    g.fillPath (disc);

    if (ticked)
    {
        // (24 - 12) / 2 = 6 px on each side centres the dot in the disc.
        const auto inset = (discDiameter - dotDiameter) * 0.5f;
        juce::Path dot;
        dot.addEllipse (inset, inset, dotDiameter, dotDiameter);
        g.setColour (juce::Colour (Palette::accent));
        g.fillPath (dot);
    }
}
