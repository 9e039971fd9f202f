/*
 * Checks CustomLookAndFeel by painting single labels and toggles into images and measuring the
 * pixels, with no editor or processor involved. Each painting test attaches the look and feel to a
 * local widget, gives it a size, paints it and detaches it again before the widget goes away. Text
 * position is read as the first bright column, dimming as peak brightness or alpha. Where a result
 * could also come from JUCE's defaults, the stock LookAndFeel_V4 serves as the comparison.
 */
#include "CustomLookAndFeel.h"
#include "EditorTestHelpers.h"
#include "TextWidgets.h"

using namespace editor_test;

namespace
{
const juce::Colour background (0xFF323033);
const juce::Colour lightText (0xFFF4F4F4);

// Paints a lone component on the window background, the way the panel shows it.
juce::Image paintOnBackground (juce::Component& component)
{
    // The image takes the component's size, so setSize must come before this call.
    juce::Image image (juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
    juce::Graphics g (image);
    // An opaque base makes half-transparent text and discs come out as the blended colours the
    // tests expect.
    g.fillAll (background);
    component.paintEntireComponent (g, true);
    return image;
}

// First column, from the left, holding a pixel brighter than the threshold (summed RGB).
int firstBrightColumn (const juce::Image& image, int threshold)
{
    // Scanning column by column makes the first hit the leftmost one. The background sums to 50 +
    // 48 + 51 = 149 and full light text to 732, so a threshold between them picks out text; -1
    // means nothing was bright enough.
    for (int x = 0; x < image.getWidth(); ++x)
        for (int y = 0; y < image.getHeight(); ++y)
        {
            const auto c = image.getPixelAt (x, y);
            if ((int) c.getRed() + (int) c.getGreen() + (int) c.getBlue() > threshold)
                return x;
        }
    return -1;
}

class LookAndFeelTest : public testing::Test
{
protected:
    CustomLookAndFeel lookAndFeel;
};
} // namespace

TEST_F (LookAndFeelTest, SetsTheWindowColoursAndKeepsTheDarkSchemeForTheRest)
{
    const std::pair<int, juce::uint32> colours[] = { { juce::ResizableWindow::backgroundColourId, 0xFF323033 },
                                                     { juce::ToggleButton::textColourId, 0xFFF4F4F4 },
                                                     { juce::Label::textColourId, 0xFFF4F4F4 },
                                                     { juce::HyperlinkButton::textColourId, 0xFFF8D231 } };
    for (auto [id, argb] : colours)
        EXPECT_EQ (lookAndFeel.findColour (id).getARGB(), argb) << "colour id 0x" << std::hex << id;

    // These ids must still resolve to the stock values, which shows that the custom class adds to
    // the dark scheme and does not replace it.
    juce::LookAndFeel_V4 stock;
    for (int id : { (int) juce::Label::backgroundColourId, (int) juce::Label::outlineColourId, (int) juce::TextButton::buttonColourId })
        EXPECT_EQ (lookAndFeel.findColour (id), stock.findColour (id)) << "colour id 0x" << std::hex << id;
    EXPECT_TRUE (lookAndFeel.findColour (juce::Label::outlineColourId).isTransparent());
}

TEST_F (LookAndFeelTest, LabelsHaveNoBorderEvenWhenTheyAskForOne)
{
    juce::Label label;
    // The left inset asked for is 7 px, well beyond the 2 px allowed below, so a border that was
    // honoured would fail the test.
    label.setBorderSize ({ 5, 7, 5, 7 });
    EXPECT_EQ (lookAndFeel.getLabelBorderSize (label), juce::BorderSize<int>());

    // Left-justified text then starts at the label's own left edge.
    label.setLookAndFeel (&lookAndFeel);
    label.setText ("For", juce::dontSendNotification);
    label.setFont (juce::FontOptions (12.0f));
    label.setColour (juce::Label::textColourId, lightText);
    label.setSize (60, 20);
    const auto start = firstBrightColumn (paintOnBackground (label), 300);
    label.setLookAndFeel (nullptr);
    // Rules out -1, which would otherwise satisfy the upper limit although no text was drawn.
    EXPECT_GE (start, 0);
    EXPECT_LE (start, 2) << "text must not be inset by the label's border";
}

TEST_F (LookAndFeelTest, LabelTextIsNeverSqueezedSideways)
{
    // Squeezing would narrow every glyph; unsqueezed, the start of a clipped line matches the full one.
    auto paintLabel = [] (juce::LookAndFeel& laf, int width)
    {
        juce::Label label ({}, "For the top quality results visit:");
        label.setFont (juce::FontOptions (12.0f));
        // Permits squeezing down to half width, so a look and feel that honours the label's
        // setting would narrow the text at 120 px.
        label.setMinimumHorizontalScale (0.5f);
        label.setColour (juce::Label::textColourId, lightText);
        label.setLookAndFeel (&laf);
        label.setSize (width, 20);
        auto image = paintOnBackground (label);
        label.setLookAndFeel (nullptr);
        return image;
    };
    // Compares the leading columns over the full height. Both images must be at least that many
    // columns wide and equally high.
    auto sameStart = [] (const juce::Image& a, const juce::Image& b, int columns)
    {
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < columns; ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    };

    const auto full = paintLabel (lookAndFeel, 300);
    // The 60 columns compared are the left half of this label, away from its right edge, where the
    // line is cut short.
    const auto narrow = paintLabel (lookAndFeel, 120);
    EXPECT_TRUE (sameStart (full, narrow, 60)) << "the narrow label's text was drawn narrower";

    // The stock look and feel does squeeze here, so the comparison above can tell the difference.
    juce::LookAndFeel_V4 stock;
    EXPECT_FALSE (sameStart (paintLabel (stock, 300), paintLabel (stock, 120), 60));
}

// White text on a transparent image lets the alpha channel show the text's opacity directly, with
// no background to subtract. The highest alpha stands for a fully covered glyph pixel: about 255
// when enabled and 127 when disabled.
TEST_F (LookAndFeelTest, ADisabledLabelDrawsAtHalfTheAlphaOfItsColour)
{
    auto maximumAlpha = [this] (bool enabled)
    {
        Text2 label;
        label.setText ("Choose stem:", juce::dontSendNotification);
        label.setColour (juce::Label::textColourId, juce::Colours::white);
        label.setLookAndFeel (&lookAndFeel);
        label.setEnabled (enabled);
        label.setSize (120, 20);
        juce::Image image (juce::Image::ARGB, 120, 20, true);
        juce::Graphics g (image);
        label.paintEntireComponent (g, true);
        label.setLookAndFeel (nullptr);

        int alpha = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 120; ++x)
                alpha = juce::jmax (alpha, (int) image.getPixelAt (x, y).getAlpha());
        return alpha;
    };

    const auto enabled = maximumAlpha (true);
    const auto disabled = maximumAlpha (false);
    // Without a nearly opaque pixel here, the halving below would be measured on glyph edges.
    EXPECT_GE (enabled, 250);
    EXPECT_NEAR (disabled, enabled / 2, 2) << "enabled " << enabled << ", disabled " << disabled;
}

namespace
{
// Height 24 gives min (15, 18) * 1.1 = 16.5, which rounds to the even 16, plus 12 = 28. Height 12
// gives 9 * 1.1 = 9.9, rounded to 10, plus 12 = 22.
struct ToggleCase
{
    int height;
    int textStart;  // roundToInt (min (15, 0.75 h) * 1.1) + 12: the font stops growing at 15
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter in
// place of a dump of its bytes.
void PrintTo (const ToggleCase& c, std::ostream* os)
{
    *os << "toggle height " << c.height << ", text from x " << c.textStart;
}

class ToggleGeometry : public testing::TestWithParam<ToggleCase>
{
protected:
    CustomLookAndFeel lookAndFeel;
};
} // namespace

TEST_P (ToggleGeometry, TextStartsTwelvePixelsRightOfTheTickAreaBesideAFullSizeDisc)
{
    const auto& c = GetParam();
    // 0x33 is an alpha of 20 %, so the disc ends up only about 27 steps per channel above the
    // background.
    const auto disc = background.overlaidWith (juce::Colour (0x33BBBABB));

    juce::ToggleButton toggle ("Vocals");
    toggle.setLookAndFeel (&lookAndFeel);
    toggle.setSize (200, c.height);
    // The toggle must be off: the accent dot sums to 248 + 210 + 49 = 507, above the 450
    // threshold, and would be taken for the start of the text.
    toggle.setToggleState (false, juce::dontSendNotification);
    const auto image = paintOnBackground (toggle);
    toggle.setLookAndFeel (nullptr);

    // "V" has almost no side bearing; the grey disc is far below the brightness threshold.
    const auto start = firstBrightColumn (image, 450);
    EXPECT_GE (start, c.textStart) << "height " << c.height;
    EXPECT_LE (start, c.textStart + 2) << "height " << c.height;

    // The disc keeps its 24 px size whatever the height: a point 1 px inside its left rim at
    // mid-height of a 24 px disc (clipped by short toggles).
    const auto y = juce::jmin (12, c.height - 1);
    EXPECT_TRUE (colourNear (image.getPixelAt (12, y), disc, 2)) << "disc centre column, height " << c.height;
    EXPECT_TRUE (colourNear (image.getPixelAt (1, y), disc, 40)) << "disc rim, height " << c.height;
}

// Heights 24 and 40 both reach the font limit and share one text start; 12 stays below it and
// moves the text left.
INSTANTIATE_TEST_SUITE_P (Heights, ToggleGeometry,
                          testing::Values (ToggleCase { 24, 28 }, ToggleCase { 40, 28 }, ToggleCase { 12, 22 }),
                          [] (const auto& info) { return "height" + std::to_string (info.param.height); });

TEST_F (LookAndFeelTest, ADisabledToggleDimsItsTextButNotItsDiscAndDot)
{
    auto paintToggle = [this] (bool enabled)
    {
        juce::ToggleButton toggle ("Vocals");
        toggle.setLookAndFeel (&lookAndFeel);
        toggle.setSize (200, 24);
        toggle.setToggleState (true, juce::dontSendNotification);
        toggle.setEnabled (enabled);
        auto image = paintOnBackground (toggle);
        toggle.setLookAndFeel (nullptr);
        return image;
    };
    const auto enabled = paintToggle (true);
    const auto disabled = paintToggle (false);

    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x)
            ASSERT_EQ (enabled.getPixelAt (x, y), disabled.getPixelAt (x, y)) << "disc or dot at " << x << ", " << y;

    // Shows that the dot really is there; two images without one would also have passed the
    // comparison above.
    EXPECT_EQ (enabled.getPixelAt (12, 12), juce::Colour (0xFFF8D231)) << "dot centre";

    // Starts at the text position for height 24, which keeps the bright dot out of the search.
    const juce::Rectangle<int> textArea { 28, 0, 172, 24 };
    // Half alpha over the background lands midway, for red (50 + 244) / 2 = 147.
    const auto halfway = background.interpolatedWith (lightText, 0.5f);
    EXPECT_TRUE (colourNear (brightestPixel (disabled, textArea), halfway, 24))
        << "enabled text peaks at " << describe (brightestPixel (enabled, textArea));
    // Fully covered pixels differ by about 0.38 in brightness (244 against 147 of 255), so 0.2
    // leaves room for thin glyphs.
    EXPECT_GT (brightestPixel (enabled, textArea).getBrightness(), brightestPixel (disabled, textArea).getBrightness() + 0.2f);
}
