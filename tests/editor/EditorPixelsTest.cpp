#include "EditorTestHelpers.h"

using namespace editor_test;

namespace
{
const juce::Colour background (0xFF323033);
const juce::Colour lightText (0xFFF4F4F4);
const juce::Colour accent (0xFFF8D231);
const juce::Colour greyText (0xFFBBBABB);
const juce::Colour dimText (0xFF8D8C8D);
const juce::Colour ruleOnBackground = background.overlaidWith (juce::Colour (0x1AF4F4F4));
const juce::Colour discOnBackground = background.overlaidWith (juce::Colour (0x33BBBABB));

// Anti-aliasing and the blending arithmetic may differ from the exact blend by a step or two.
constexpr int blendTolerance = 2;

class EditorPixels : public testing::Test
{
protected:
    void SetUp() override
    {
        editor = openEditor (processor);  // a new processor has vocals selected
        image = render (*editor);
    }

    juce::Colour pixel (int x, int y) const { return image.getPixelAt (x, y); }

    AudioPluginAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    juce::Image image;
};
} // namespace

TEST_F (EditorPixels, SavesTheRenderedWindow)
{
    const juce::File folder (PARTIVA_EDITOR_ARTIFACTS_DIR);
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile ("editor.png");
    file.deleteFile();
    {
        juce::FileOutputStream stream (file);
        ASSERT_TRUE (stream.openedOk()) << file.getFullPathName();
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, stream));
    }
    EXPECT_EQ (image.getWidth(), 300);
    EXPECT_EQ (image.getHeight(), 280);
    EXPECT_GT (file.getSize(), 0);
}

TEST_F (EditorPixels, BackgroundAndRules)
{
    for (auto [x, y] : { std::pair { 5, 5 }, { 295, 275 }, { 150, 47 }, { 150, 49 }, { 150, 176 }, { 150, 215 },
                         { 15, 48 }, { 284, 48 }, { 8, 140 } })
        EXPECT_EQ (pixel (x, y), background) << "at " << x << ", " << y << ": " << describe (pixel (x, y));

    for (auto y : { 48, 177, 214 })
        for (auto x : { 16, 150, 283 })
            EXPECT_TRUE (colourNear (pixel (x, y), ruleOnBackground, blendTolerance)) << "rule at " << x << ", " << y;
}

TEST_F (EditorPixels, TheSelectedToggleAloneCarriesTheAccentDot)
{
    // Disc centres: 12 px into each toggle (vocals at y 93, instrumental at y 133).
    const juce::Point<int> vocalsCentre { 28, 105 }, instrumentalCentre { 28, 145 };

    EXPECT_TRUE (colourNear (pixel (vocalsCentre.x, vocalsCentre.y), accent, 0)) << "selected dot";
    EXPECT_TRUE (colourNear (pixel (instrumentalCentre.x, instrumentalCentre.y), discOnBackground, blendTolerance))
        << "unselected toggle shows the bare disc";

    // Between dot and rim (8 px from the centre) both toggles show the grey disc.
    for (auto centre : { vocalsCentre, instrumentalCentre })
        for (auto [dx, dy] : { std::pair { -8, 0 }, { 8, 0 }, { 0, -8 }, { 0, 8 } })
            EXPECT_TRUE (colourNear (pixel (centre.x + dx, centre.y + dy), discOnBackground, blendTolerance))
                << "disc at " << centre.x + dx << ", " << centre.y + dy;

    // Outside the 24 px disc, at the toggle's corner, is background.
    EXPECT_EQ (pixel (16, 93), background);
}

TEST_F (EditorPixels, ClickingMovesTheDot)
{
    click (child<juce::Button> (*editor, "instrumentalButton"));
    const auto after = render (*editor);
    EXPECT_TRUE (colourNear (after.getPixelAt (28, 145), accent, 0));
    EXPECT_TRUE (colourNear (after.getPixelAt (28, 105), discOnBackground, blendTolerance));
}

TEST_F (EditorPixels, EachCaptionRowIsDrawnInItsOwnColour)
{
    struct Row
    {
        const char* what;
        juce::Rectangle<int> area;
        juce::Colour colour;
        int tolerance;
    };
    // Small glyphs rarely cover a pixel fully; the brightest pixel gets close to the text colour
    // but must not reach a brighter palette colour.
    const Row rows[] = {
        { "Choose stem:", { 16, 61, 268, 20 }, greyText, 24 },
        { "Vocals", { 44, 93, 240, 24 }, lightText, 24 },
        { "Instrumental", { 44, 133, 240, 24 }, lightText, 24 },
        { "visit caption", { 16, 223, 162, 20 }, dimText, 16 },
        { "version line", { 16, 251, 268, 13 }, dimText, 16 },
    };

    for (const auto& row : rows)
    {
        const auto brightest = brightestPixel (image, row.area);
        EXPECT_TRUE (colourNear (brightest, row.colour, row.tolerance)) << row.what;
        EXPECT_LE (brightest.getBrightness(), row.colour.getBrightness() + 0.01f) << row.what << ": "
                                                                                  << describe (brightest);
    }

    // The link text is drawn in the accent colour: its brightest pixel is near yellow, and the
    // underline gives a run of yellow-ish pixels.
    const juce::Rectangle<int> linkRow { 178, 223, 106, 20 };
    EXPECT_TRUE (colourNear (brightestPixel (image, linkRow), accent, 24)) << "link";
    int yellowish = 0;
    for (int y = linkRow.getY(); y < linkRow.getBottom(); ++y)
        for (int x = linkRow.getX(); x < linkRow.getRight(); ++x)
        {
            const auto c = pixel (x, y);
            yellowish += (c.getRed() > 150 && (int) c.getRed() - (int) c.getBlue() > 80) ? 1 : 0;
        }
    EXPECT_GE (yellowish, 40) << "yellow pixels in the link row";
}

TEST_F (EditorPixels, TheLogoIsDrawnAtTheTopLeftOfItsRowAtItsOwnSize)
{
    // The artwork's left half-disc is accent-filled, 107 x 16 units from the row's corner at (16, 16).
    EXPECT_TRUE (colourNear (pixel (16 + 4, 16 + 8), accent, blendTolerance)) << describe (pixel (20, 24));

    // The row runs to y 49, but the first rule at y 48 crosses it.
    int litBeyondArtwork = 0;
    for (int y = 16; y < 48; ++y)
        for (int x = 16; x < 284; ++x)
            if ((x >= 16 + 107 || y >= 16 + 16) && pixel (x, y) != background)
                ++litBeyondArtwork;
    EXPECT_EQ (litBeyondArtwork, 0) << "the logo must not be scaled to its row";

    int litInsideArtwork = 0;
    for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 123; ++x)
            litInsideArtwork += pixel (x, y) != background ? 1 : 0;
    EXPECT_GT (litInsideArtwork, 200);
}

TEST (EditorPanelPixels, RulesStayAtTheirHeightsWhateverThePanelHeight)
{
    AudioPluginAudioProcessor processor;
    auto editor = openEditor (processor);
    auto& panel = panelOf (*editor);
    const auto rule = juce::Colour (0xFF323033).overlaidWith (juce::Colour (0x1AF4F4F4));

    for (auto height : { 400, 280, 230 })
    {
        panel.setSize (300, height);
        const auto image = render (panel);
        for (auto y : { 48, 177, 214 })
            EXPECT_TRUE (colourNear (image.getPixelAt (283, y), rule, 2)) << "rule at y " << y << ", height " << height;
    }
}
