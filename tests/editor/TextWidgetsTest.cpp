/*
 * Checks the caption labels Text2 and TertiaryCaption: the font, colour and empty state they are
 * built with, and how they paint under CustomLookAndFeel. The parameterised tests take a
 * CaptionStyle, build a new label through its factory and compare it with the expected values. The
 * last test paints one caption in two box heights to find out when its text wraps.
 */
#include "CustomLookAndFeel.h"
#include "EditorTestHelpers.h"
#include "TextWidgets.h"

#include <functional>

using namespace editor_test;

namespace
{
// Holds a factory because JUCE components cannot be copied into a parameter list; each call makes
// a new label.
struct CaptionStyle
{
    const char* name;
    std::function<std::unique_ptr<juce::Label>()> make;
    float height;
    juce::uint32 colour;
};

class Captions : public testing::TestWithParam<CaptionStyle>
{
};
} // namespace

TEST_P (Captions, CarryTheirOwnFontAndColour)
{
    const auto& style = GetParam();
    const auto label = style.make();

    EXPECT_FLOAT_EQ (label->getFont().getHeight(), style.height);
    EXPECT_EQ (label->getFont().getStyleFlags(), juce::Font::plain);
    EXPECT_EQ (label->getFont().getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
    // The colour must be set on the label itself, since that is what gives it priority over the
    // look and feel's colour.
    EXPECT_TRUE (label->isColourSpecified (juce::Label::textColourId));
    EXPECT_EQ (label->findColour (juce::Label::textColourId).getARGB(), style.colour);
    EXPECT_EQ (label->getJustificationType(), juce::Justification (juce::Justification::centredLeft));
    EXPECT_FALSE (label->isEditable());
    EXPECT_TRUE (label->getText().isEmpty());
    EXPECT_TRUE (label->getName().isEmpty());
}

TEST_P (Captions, KeepTheirColourWhenTheLookAndFeelChangesTheLabelColour)
{
    const auto& style = GetParam();
    const auto label = style.make();
    CustomLookAndFeel lookAndFeel;
    // Red is far from the captions' greys, so a fallback to the look and feel's colour shows up as
    // a large gap between red and blue.
    lookAndFeel.setColour (juce::Label::textColourId, juce::Colours::red);
    label->setLookAndFeel (&lookAndFeel);
    label->setText ("Choose stem:", juce::dontSendNotification);
    label->setSize (120, 20);

    EXPECT_EQ (label->findColour (juce::Label::textColourId).getARGB(), style.colour);

    juce::Image image (juce::Image::ARGB, 120, 20, true);
    {
        juce::Graphics g (image);
        label->paintEntireComponent (g, true);
    }
    // The look and feel was declared after the label and is destroyed first, so it must be
    // detached here.
    label->setLookAndFeel (nullptr);

    // Every drawn pixel is a shade of the caption's grey, none of the red.
    int drawn = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 120; ++x)
        {
            const auto c = image.getPixelAt (x, y);
            // A fully transparent pixel carries no usable colour.
            if (c.getAlpha() == 0)
                continue;
            ++drawn;
            // The greys have equal red and blue. The allowance of 3 covers rounding when faint
            // edge pixels are converted back from premultiplied alpha.
            ASSERT_LE (std::abs ((int) c.getRed() - (int) c.getBlue()), 3) << "at " << x << ", " << y << ": " << describe (c);
        }
    // Without this, a label that drew nothing would pass.
    EXPECT_GT (drawn, 20);
}

INSTANTIATE_TEST_SUITE_P (Styles, Captions,
                          testing::Values (CaptionStyle { "Text2", [] { return std::make_unique<Text2>(); }, 14.0f, 0xFFBBBABB },
                                           CaptionStyle { "TertiaryCaption", [] { return std::make_unique<TertiaryCaption>(); }, 12.0f, 0xFF8D8C8D }),
                          [] (const auto& info) { return std::string (info.param.name); });

// Runs as Captions, apart from the parameterised tests, which run as Styles/Captions; a test
// filter has to name both.
TEST (Captions, TheVersionLineShowsOneLineOfTwelvePixelText)
{
    // Too narrow for the text: a 13 px box has room for one line, so nothing wraps below it;
    // a 26 px box has room for two, and there the text does wrap.
    auto lastInkRow = [] (int boxHeight)
    {
        TertiaryCaption caption;
        CustomLookAndFeel lookAndFeel;
        caption.setLookAndFeel (&lookAndFeel);
        caption.setText ("v1.0.0 | Tessaron GMBH", juce::dontSendNotification);
        caption.setColour (juce::Label::textColourId, juce::Colours::white);
        // Text centred vertically would move down in the taller box, and its lowest row would no
        // longer tell one line from two.
        caption.setJustificationType (juce::Justification::topLeft);
        caption.setSize (60, boxHeight);

        juce::Image image (juce::Image::ARGB, 60, boxHeight, true);
        {
            juce::Graphics g (image);
            caption.paintEntireComponent (g, true);
        }
        caption.setLookAndFeel (nullptr);

        // Rows are scanned downwards, so the final assignment is the lowest row with ink; -1 means
        // an empty image and fails the first check.
        int last = -1;
        for (int y = 0; y < boxHeight; ++y)
            for (int x = 0; x < 60; ++x)
                if (image.getPixelAt (x, y).getAlpha() > 0)
                    last = y;
        return last;
    };

    const auto oneLine = lastInkRow (13);
    EXPECT_GE (oneLine, 6) << "the line is drawn";
    EXPECT_LT (oneLine, 13);
    // Row 14 lies below a single 12 px line that starts at the top, so ink there must belong to a
    // second line.
    EXPECT_GE (lastInkRow (26), 14) << "a box of two line heights wraps the same text";
}
