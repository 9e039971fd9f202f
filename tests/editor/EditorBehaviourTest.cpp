/*
 * Checks that the editor's two stem toggles agree with the flag in the processor, where true means
 * vocals and false instrumental. A test sets the flag or keeps its starting value, opens an editor
 * on that processor, in most cases clicks something, then compares both sides. An editor works on
 * its processor, so the processor is declared first and outlives it.
 */
#include "EditorTestHelpers.h"

using namespace editor_test;

namespace
{
struct Selection
{
    bool vocals, instrumental;
};

// Returns an AssertionResult rather than a bool, so a mismatch inside EXPECT_TRUE prints both
// toggles as found and as expected.
testing::AssertionResult showsSelection (juce::Component& editor, Selection expected)
{
    const auto vocals = child<juce::Button> (editor, "vocalsButton").getToggleState();
    const auto instrumental = child<juce::Button> (editor, "instrumentalButton").getToggleState();
    if (vocals == expected.vocals && instrumental == expected.instrumental)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "toggles show Vocals " << vocals << ", Instrumental " << instrumental
                                       << "; expected " << expected.vocals << ", " << expected.instrumental;
}

struct ClickCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    bool flagBefore;
    const char* clicked;
    bool flagAfter;
};

void PrintTo (const ClickCase& c, std::ostream* os)
{
    *os << c.name;
}

// Pairs both starting flags with both buttons. In the last two rows the clicked toggle is already
// on and must stay on, where a plain toggle would switch itself off.
const ClickCase clickCases[] = {
    { "InstrumentalWhileVocalsSelected", true, "instrumentalButton", false },
    { "VocalsWhileInstrumentalSelected", false, "vocalsButton", true },
    { "VocalsWhileVocalsSelected", true, "vocalsButton", true },
    { "InstrumentalWhileInstrumentalSelected", false, "instrumentalButton", false },
};

class StemToggleClick : public testing::TestWithParam<ClickCase>
{
protected:
    AudioPluginAudioProcessor processor;
};
} // namespace

TEST (StemToggles, OpeningShowsTheCurrentChoiceWithoutChangingIt)
{
    // True is also the starting value, so it is the false pass that shows the editor takes its
    // state from the processor.
    for (const auto flag : { false, true })
    {
        SCOPED_TRACE (flag ? "flag true (vocals)" : "flag false (instrumental)");
        AudioPluginAudioProcessor processor;
        processor.setVocalsSelected (flag);

        auto editor = openEditor (processor);
        dispatchPendingMessages();

        EXPECT_TRUE (showsSelection (*editor, { flag, ! flag }));
        EXPECT_EQ (processor.getVocalsSelected(), flag);
    }
}

TEST (StemToggles, ANewProcessorStartsWithVocals)
{
    AudioPluginAudioProcessor processor;
    auto editor = openEditor (processor);
    EXPECT_TRUE (showsSelection (*editor, { true, false }));
}

TEST_P (StemToggleClick, LeavesOnlyTheClickedToggleOnAndTheFlagAtItsValue)
{
    const auto& c = GetParam();
    processor.setVocalsSelected (c.flagBefore);
    auto editor = openEditor (processor);

    click (child<juce::Button> (*editor, c.clicked));

    EXPECT_EQ (processor.getVocalsSelected(), c.flagAfter);
    EXPECT_TRUE (showsSelection (*editor, { c.flagAfter, ! c.flagAfter }));
}

INSTANTIATE_TEST_SUITE_P (Clicks, StemToggleClick, testing::ValuesIn (clickCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (StemToggles, ASequenceOfClicksAlwaysEndsAtTheLastClickedToggle)
{
    AudioPluginAudioProcessor processor;
    auto editor = openEditor (processor);
    auto& vocals = child<juce::Button> (*editor, "vocalsButton");
    auto& instrumental = child<juce::Button> (*editor, "instrumentalButton");

    // Clicks each button twice in a row, so repeated clicks are covered as well as changes: from
    // true the flag goes false, false, true, true, false, true.
    const std::pair<juce::Button*, bool> steps[] = { { &instrumental, false }, { &instrumental, false },
                                                     { &vocals, true }, { &vocals, true },
                                                     { &instrumental, false }, { &vocals, true } };
    int index = 0;
    for (auto [button, expectedFlag] : steps)
    {
        SCOPED_TRACE ("click " + std::to_string (index++) + " on " + button->getButtonText().toStdString());
        click (*button);
        EXPECT_EQ (processor.getVocalsSelected(), expectedFlag);
        EXPECT_TRUE (showsSelection (*editor, { expectedFlag, ! expectedFlag }));
    }
}

TEST (StemToggles, AReopenedEditorShowsTheChoiceMadeInTheLastOne)
{
    AudioPluginAudioProcessor processor;
    {
        // The inner scope destroys this editor before the next one opens, so the reopened editor
        // has to get the choice from the processor.
        auto editor = openEditor (processor);
        click (child<juce::Button> (*editor, "instrumentalButton"));
    }
    auto reopened = openEditor (processor);
    EXPECT_FALSE (processor.getVocalsSelected());
    EXPECT_TRUE (showsSelection (*reopened, { false, true }));
}

TEST (StemToggles, ClickingTheLinkLeavesTheStemChoiceAlone)
{
    AudioPluginAudioProcessor processor;
    // False differs from the starting value, so a click that reset the choice would show.
    processor.setVocalsSelected (false);
    auto editor = openEditor (processor);

    // Only the listener's reaction matters here: an ill-formed URL keeps the click from opening
    // a browser. It carries POST data because JUCE copies an empty one with memcpy (nullptr, ...),
    // which UBSan rejects.
    auto& link = child<juce::HyperlinkButton> (*editor, "websiteLink");
    link.setURL (juce::URL().withPOSTData ("-"));
    ASSERT_FALSE (link.getURL().isWellFormed());
    click (link);

    EXPECT_FALSE (processor.getVocalsSelected());
    EXPECT_TRUE (showsSelection (*editor, { false, true }));
}
