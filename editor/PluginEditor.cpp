/*
 * Builds the plug-in window: an editor that owns the look and feel, and one panel that holds the
 * controls and fills it. The panel reads the stem choice from the processor once, when it is
 * built, and afterwards only writes clicks back to it. Layout runs from the editor's resized to
 * the panel's, which cuts the area into rows from the top and bottom.
 */
#include "PluginEditor.h"

#include "Palette.h"
#include "PartivaResources.h"
#include "TextWidgets.h"

namespace
{
constexpr int panelMargin = 16;
// Toggles with the same non-zero id under one parent exclude each other; zero would mean no group.
constexpr int stemRadioGroupId = 1001;

constexpr const char* versionString = "1.0.0";
constexpr const char* versionLineTemplate = "v{version} | Tessaron GMBH";
constexpr const char* websiteUrl = "https://www.orvana.audio";
constexpr const char* websiteText = "Orvana";
constexpr const char* chooseStemText = "Choose stem:";
constexpr const char* visitText = "For the top quality results visit:";
constexpr const char* vocalsText = "Vocals";
constexpr const char* instrumentalText = "Instrumental";

// The rules sit at fixed heights, independent of the rows' layout.
constexpr int separatorRows[] = { 48, 177, 214 };
} // namespace

// Holds the visible controls and passes the stem choice to the processor. It listens to its own
// two toggles, privately, so the callback stays out of its public interface.
class PluginControlsComponent final : public juce::Component,
                                      private juce::Button::Listener
{
public:
    explicit PluginControlsComponent (AudioPluginAudioProcessor& p)
        : processor (p),
          logo (juce::Drawable::createFromImageData (PartivaResources::logo_svg, (size_t) PartivaResources::logo_svgSize)),
          vocalsButton (vocalsText),
          instrumentalButton (instrumentalText),
          websiteLink (websiteText, juce::URL (websiteUrl))
    {
        // Stable ids let tests and accessibility tools find the controls.
        if (logo != nullptr)
            logo->setComponentID ("logo");
        vocalsButton.setComponentID ("vocalsButton");
        instrumentalButton.setComponentID ("instrumentalButton");
        websiteLink.setComponentID ("websiteLink");
        versionLabel.setComponentID ("versionLabel");
        chooseStemLabel.setComponentID ("chooseStemLabel");
        visitLabel.setComponentID ("visitLabel");

        // Calls resized at once, before the children are added. That works because resized only
        // sets bounds on members that already exist.
        setSize (AudioPluginAudioProcessorEditor::width, AudioPluginAudioProcessorEditor::height);

        if (logo != nullptr)
            addAndMakeVisible (*logo);
        addAndMakeVisible (vocalsButton);
        addAndMakeVisible (instrumentalButton);
        addAndMakeVisible (websiteLink);
        addAndMakeVisible (versionLabel);
        addAndMakeVisible (chooseStemLabel);
        addAndMakeVisible (visitLabel);

        vocalsButton.setMouseCursor (juce::MouseCursor::PointingHandCursor);
        instrumentalButton.setMouseCursor (juce::MouseCursor::PointingHandCursor);

        vocalsButton.addListener (this);
        instrumentalButton.addListener (this);

        // The group is set before the first toggle state, so exactly one of the two starts out on.
        vocalsButton.setRadioGroupId (stemRadioGroupId);
        instrumentalButton.setRadioGroupId (stemRadioGroupId);

        // Showing the current choice must not write it back.
        if (processor.getVocalsSelected())
            vocalsButton.setToggleState (true, juce::dontSendNotification);
        else
            instrumentalButton.setToggleState (true, juce::dontSendNotification);

        websiteLink.setJustificationType (juce::Justification::bottomLeft);

        versionLabel.setColour (juce::Label::textColourId, juce::Colour (Palette::dimText));
        visitLabel.setText (visitText, juce::dontSendNotification);
        chooseStemLabel.setText (chooseStemText, juce::dontSendNotification);
        // The placeholder is filled in here, so the line begins with v1.0.0 and the version number
        // is kept in one place.
        versionLabel.setText (juce::String (versionLineTemplate).replace ("{version}", versionString),
                              juce::dontSendNotification);
    }

    ~PluginControlsComponent() override
    {
        // The listeners go while both buttons are still alive, as the members are destroyed after
        // this body.
        vocalsButton.removeListener (this);
        instrumentalButton.removeListener (this);
    }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (findColour (juce::ResizableWindow::backgroundColourId));

        g.setColour (juce::Colour (Palette::separator));
        // 300 - 2 * 16 = 268 px at the normal width; jmax keeps the width from going negative in a
        // very narrow panel.
        const auto ruleWidth = juce::jmax (0, getWidth() - 2 * panelMargin);

        for (auto y : separatorRows)
            g.fillRect (panelMargin, y, ruleWidth, 1);
    }

    void resized() override
    {
        // removeFromX never takes more than is left, so small sizes give empty rows, never negative ones.
        auto area = getLocalBounds().reduced (panelMargin);

        // At 300 x 280 the reduced area spans y 16 to 264, and this row takes 16 to 49.
        const auto logoRow = area.removeFromTop (33);
        if (logo != nullptr)
            logo->setBounds (logoRow);  // placed, not scaled: the artwork keeps its 107 x 16 size

        // The footer is cut off before the middle rows, so it stays at the bottom edge, here y 207
        // to 264, whatever the rows above use.
        auto footer = area.removeFromBottom (57);
        auto middle = area;

        // From y 49 this puts the caption at 61 to 81, the vocals toggle at 93 to 117 and the
        // instrumental toggle at 133 to 157.
        middle.removeFromTop (12);
        chooseStemLabel.setBounds (middle.removeFromTop (20));
        middle.removeFromTop (12);
        vocalsButton.setBounds (middle.removeFromTop (24));
        middle.removeFromTop (16);
        instrumentalButton.setBounds (middle.removeFromTop (24));

        footer.removeFromTop (16);
        // After the 16 px gap 41 px remain: 20 for the link row, then a gap of 8, and 13 for the
        // version line.
        auto linkRow = footer.removeFromTop (footer.getHeight() / 2);
        // The caption gets a fixed 162 px and the link the other 106, so a longer caption text
        // needs a larger number here.
        visitLabel.setBounds (linkRow.removeFromLeft (162));
        websiteLink.setBounds (linkRow);
        footer.removeFromTop (8);
        versionLabel.setBounds (footer);
    }

private:
    // Called for both toggles on a change: choosing instrumental first reports vocals, which sets
    // true, then instrumental, which sets false.
    void buttonClicked (juce::Button* button) override
    {
        // The radio group notifies the toggle that goes off before the one that goes on,
        // so the flag always ends at the clicked toggle's value.
        if (button == &vocalsButton)
            processor.setVocalsSelected (true);
        else if (button == &instrumentalButton)
            processor.setVocalsSelected (false);
    }

    // Held by reference, so the processor must outlive the panel.
    AudioPluginAudioProcessor& processor;
    // Null when the image data cannot be turned into a drawable, hence the check before each use.
    std::unique_ptr<juce::Drawable> logo;
    juce::ToggleButton vocalsButton;
    juce::ToggleButton instrumentalButton;
    Text2 chooseStemLabel;
    TertiaryCaption versionLabel;
    TertiaryCaption visitLabel;
    juce::HyperlinkButton websiteLink;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginControlsComponent)
};

AudioPluginAudioProcessorEditor::AudioPluginAudioProcessorEditor (AudioPluginAudioProcessor& p)
    : AudioProcessorEditor (p),
      processor (p),
      panel (std::make_unique<PluginControlsComponent> (p))
{
    // Triggers resized, which already finds the panel because the initialiser list created it.
    setSize (width, height);
    // Child components without their own look and feel inherit this one, so the panel's widgets
    // need no setup of their own.
    setLookAndFeel (&lookAndFeel);
    addAndMakeVisible (*panel);
}

AudioPluginAudioProcessorEditor::~AudioPluginAudioProcessorEditor()
{
    // The panel goes first; the look and feel is a member, so detach it before it is destroyed.
    panel.reset();
    setLookAndFeel (nullptr);
}

void AudioPluginAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (findColour (juce::ResizableWindow::backgroundColourId));
}

void AudioPluginAudioProcessorEditor::resized()
{
    // Does nothing when there is no panel, as after the destructor's reset.
    if (panel != nullptr)
        panel->setBounds (getLocalBounds());
}
