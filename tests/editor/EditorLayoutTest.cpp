/*
 * Checks where the panel places its seven children, from its normal size down to nothing, and then
 * the fixed properties of a newly opened editor: size, texts, link, radio group and look and feel.
 * The layout cases pair each child id by index with an expected rectangle, and resize the panel
 * directly instead of going through the editor.
 */
#include "EditorTestHelpers.h"

#include <vector>

using namespace editor_test;

namespace
{
// The position here picks the rectangle in a case's bounds, so adding or moving an id means doing
// the same in every case; a missing rectangle would be read past the vector's end.
const char* const childIds[] = { "logo", "chooseStemLabel", "vocalsButton", "instrumentalButton",
                                 "visitLabel", "websiteLink", "versionLabel" };

struct LayoutCase
{
    int width, height;
    // Expected bounds, in the order of childIds.
    std::vector<juce::Rectangle<int>> bounds;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LayoutCase. A failing case is then printed as its panel size instead of raw bytes.
void PrintTo (const LayoutCase& c, std::ostream* os)
{
    *os << "panel " << c.width << " x " << c.height;
}

// Worked out by hand from the row recipe: 16 px margin, logo 33 from the top, footer 57 from
// the bottom, middle rows 12/20/12/24/16/24, footer 16 then half the rest, 8, then the remainder.
const LayoutCase layoutCases[] = {
    { 300, 280, { { 16, 16, 268, 33 }, { 16, 61, 268, 20 }, { 16, 93, 268, 24 }, { 16, 133, 268, 24 },
                  { 16, 223, 162, 20 }, { 178, 223, 106, 20 }, { 16, 251, 268, 13 } } },
    // Middle area 78 high: the gap before "Instrumental" only gets 10, its row nothing.
    { 300, 200, { { 16, 16, 268, 33 }, { 16, 61, 268, 20 }, { 16, 93, 268, 24 }, { 16, 127, 268, 0 },
                  { 16, 143, 162, 20 }, { 178, 143, 106, 20 }, { 16, 171, 268, 13 } } },
    // The footer takes all 35 left after the logo; the middle rows collapse.
    { 300, 100, { { 16, 16, 268, 33 }, { 16, 49, 268, 0 }, { 16, 49, 268, 0 }, { 16, 49, 268, 0 },
                  { 16, 65, 162, 9 }, { 178, 65, 106, 9 }, { 16, 82, 268, 2 } } },
    // Narrower than the visit caption: it takes the whole inner width, the link nothing.
    { 120, 280, { { 16, 16, 88, 33 }, { 16, 61, 88, 20 }, { 16, 93, 88, 24 }, { 16, 133, 88, 24 },
                  { 16, 223, 88, 20 }, { 104, 223, 0, 20 }, { 16, 251, 88, 13 } } },
    { 40, 40, { { 16, 16, 8, 8 }, { 16, 24, 8, 0 }, { 16, 24, 8, 0 }, { 16, 24, 8, 0 },
                { 16, 24, 8, 0 }, { 24, 24, 0, 0 }, { 16, 24, 8, 0 } } },
    { 0, 0, { { 16, 16, 0, 0 }, { 16, 16, 0, 0 }, { 16, 16, 0, 0 }, { 16, 16, 0, 0 },
              { 16, 16, 0, 0 }, { 16, 16, 0, 0 }, { 16, 16, 0, 0 } } },
};

class EditorLayout : public testing::TestWithParam<LayoutCase>
{
protected:
    AudioPluginAudioProcessor processor;
};
} // namespace

// At 300 x 280 the margin leaves 16 to 264 in height. The logo ends at 49 and the footer starts at
// 207, so the middle rows fit: Instrumental starts at 49 + 12 + 20 + 12 + 24 + 16 = 133. The
// footer skips 16 to reach 223, gives the link row half of the remaining 41, rounded down to 20,
// skips 8 and leaves 13 for the version.
TEST_P (EditorLayout, ChildrenTakeTheirRowsAndNeverGetANegativeSize)
{
    const auto& layout = GetParam();
    auto editor = openEditor (processor);
    auto& panel = panelOf (*editor);
    // A size change lays the children out at once, so their bounds can be read without running
    // messages. At 300 x 280 the size stays the same, and the layout made on opening is what gets
    // checked.
    panel.setSize (layout.width, layout.height);

    for (size_t i = 0; i < std::size (childIds); ++i)
    {
        const auto actual = child (*editor, childIds[i]).getBounds();
        SCOPED_TRACE (std::string (childIds[i]) + " at panel size " + std::to_string (layout.width) + " x "
                      + std::to_string (layout.height));
        EXPECT_GE (actual.getWidth(), 0);
        EXPECT_GE (actual.getHeight(), 0);
        EXPECT_EQ (actual, layout.bounds[i]) << "actual " << actual.toString() << ", expected "
                                             << layout.bounds[i].toString();
    }
}

INSTANTIATE_TEST_SUITE_P (PanelSizes, EditorLayout, testing::ValuesIn (layoutCases),
                          [] (const auto& info)
                          {
                              // Gives names such as 300x280, so two cases of the same size would
                              // clash.
                              return std::to_string (info.param.width) + "x" + std::to_string (info.param.height);
                          });

TEST (EditorWindow, IsAFixed300By280WindowFilledByOnePanel)
{
    AudioPluginAudioProcessor processor;
    auto editor = openEditor (processor);

    EXPECT_FALSE (editor->isResizable());
    EXPECT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 300, 280));
    ASSERT_EQ (editor->getNumChildComponents(), 1) << "a resizer would show up as a second child";
    EXPECT_EQ (panelOf (*editor).getBounds(), editor->getLocalBounds());

    // Nothing queued on opening changes the size later.
    dispatchPendingMessages();
    EXPECT_EQ (editor->getBounds(), juce::Rectangle<int> (0, 0, 300, 280));
    EXPECT_FALSE (editor->isResizable());
}

TEST (EditorWindow, ShowsTheFixedTextsAndTheLink)
{
    AudioPluginAudioProcessor processor;
    auto editor = openEditor (processor);

    EXPECT_EQ (child<juce::Label> (*editor, "chooseStemLabel").getText(), "Choose stem:");
    EXPECT_EQ (child<juce::Label> (*editor, "visitLabel").getText(), "For the top quality results visit:");
    EXPECT_EQ (child<juce::Label> (*editor, "versionLabel").getText(), "v1.0.0 | Tessaron GMBH");
    EXPECT_EQ (child<juce::Button> (*editor, "vocalsButton").getButtonText(), "Vocals");
    EXPECT_EQ (child<juce::Button> (*editor, "instrumentalButton").getButtonText(), "Instrumental");

    auto& link = child<juce::HyperlinkButton> (*editor, "websiteLink");
    EXPECT_EQ (link.getButtonText(), "Orvana");
    EXPECT_EQ (link.getURL().toString (false), "https://www.orvana.audio");
    EXPECT_EQ (link.getJustificationType(), juce::Justification (juce::Justification::bottomLeft));

    for (auto id : { "vocalsButton", "instrumentalButton" })
    {
        // Both toggles need the same non-zero group id under one parent: JUCE then switches one
        // off when the other is turned on.
        auto& toggle = child<juce::ToggleButton> (*editor, id);
        EXPECT_EQ (toggle.getRadioGroupId(), 1001) << id;
        EXPECT_EQ (toggle.getMouseCursor(), juce::MouseCursor (juce::MouseCursor::PointingHandCursor)) << id;
    }
}

TEST (EditorWindow, LookAndFeelIsInstalledOnTheEditorOnly)
{
    AudioPluginAudioProcessor processor;
    // Taken before the editor opens, so the address comparison below shows whether opening it
    // replaced the application-wide default.
    auto& defaultLookAndFeel = juce::LookAndFeel::getDefaultLookAndFeel();
    auto editor = openEditor (processor);

    EXPECT_NE (dynamic_cast<CustomLookAndFeel*> (&editor->getLookAndFeel()), nullptr);
    EXPECT_EQ (&juce::LookAndFeel::getDefaultLookAndFeel(), &defaultLookAndFeel);
    EXPECT_EQ (&child (*editor, "vocalsButton").getLookAndFeel(), &editor->getLookAndFeel())
        << "children inherit it through the parent chain";
}
