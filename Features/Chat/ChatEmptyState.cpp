/*
 * Chooses the heading and the suggestion cards for an empty chat from the app state's current
 * mode. The two mode flags are reduced to one Mode, and the static title and card tables are
 * looked up by that value, so they need no instance. An instance adds the link to the app state:
 * it reads the flags afresh on each call and passes on the state's change signal, so nothing
 * derived from the mode is cached here.
 */
#include "ChatEmptyState.h"

// Image generation is tested first and wins when both flags are set: modeFor(true, true) gives
// image, modeFor(false, true) gives vision, and two false flags give chat.
ChatEmptyState::Mode ChatEmptyState::modeFor(bool imageGenMode, bool vlmMode)
{
    if (imageGenMode)
        return Mode::image;
    return vlmMode ? Mode::vision : Mode::chat;
}

QString ChatEmptyState::title(Mode mode)
{
    switch (mode) {
    case Mode::image:
        return QStringLiteral("What would you like to create?");
    case Mode::vision:
        return QStringLiteral("What would you like to analyze?");
    // Chat leaves the switch instead of returning, so the text below it also serves as the
    // fallback for a value outside the enum.
    case Mode::chat:
        break;
    }
    return QStringLiteral("What can I help with?");
}

// List order is kept through to cardValues(). A prompt ending in a space is an unfinished phrase,
// so the space must stay to separate it from what follows; the others are complete requests.
QList<ChatEmptyState::SuggestionCard> ChatEmptyState::cards(Mode mode)
{
    switch (mode) {
    case Mode::image:
        return {
            {"person.fill", "accent", "Portrait", "Realistic person or character", "A portrait photo of "},
            {"mountain.2.fill", "systemOrange", "Landscape", "Nature and scenery",
             "A beautiful landscape of "},
            {"paintpalette.fill", "systemPurple", "Abstract art", "Creative and artistic",
             "An abstract artwork with "},
            {"cube.fill", "systemBlue", "Product shot", "Professional product image",
             "A professional product photo of "},
        };
    case Mode::vision:
        return {
            {"eye.fill", "accent", "Describe image", "Detailed visual description",
             "Describe this image in detail"},
            {"doc.text.viewfinder", "systemOrange", "Extract text", "Read text from image",
             "Extract and transcribe all text from this image"},
            {"questionmark.circle.fill", "systemPurple", "Ask question", "Query about the image", "What is "},
            {"list.bullet.rectangle.fill", "systemBlue", "Identify objects", "List items in the image",
             "List all objects and items visible in this image"},
        };
    case Mode::chat:
        break;
    }
    return {
        {"doc.text.fill", "accent", "Summarize text", "Create a concise summary",
         "Summarize the following text: "},
        // The middle language is the one this platform's native applications are written in.
        {"chevron.left.forwardslash.chevron.right", "systemPurple", "Write code",
         "Python, C++, JavaScript...", "Write code that "},
        {"airplane", "systemOrange", "Plan a trip", "Itinerary and suggestions", "Help me plan a trip to "},
        {"lightbulb.fill", "systemBlue", "Brainstorm", "Generate creative ideas",
         "Help me brainstorm ideas for "},
    };
}

ChatEmptyState::ChatEmptyState(QObject* parent) : ChatEmptyState(ChatEnvironment::installed(), parent) {}

ChatEmptyState::ChatEmptyState(const ChatEnvironment& environment, QObject* parent)
    : QObject(parent), m_env(environment)
{
    // Without an app state there is nothing to connect, and mode() stays at chat.
    if (m_env.appState)
        connect(m_env.appState, &ChatAppState::changed, this, &ChatEmptyState::changed);
}

ChatEmptyState::Mode ChatEmptyState::mode() const
{
    return m_env.appState ? modeFor(m_env.appState->isImageGenMode(), m_env.appState->isVLMMode())
                          : Mode::chat;
}

QVariantList ChatEmptyState::cardValues() const
{
    // The map keys are plain strings, so renaming one here breaks its readers without a compile
    // error.
    QVariantList values;
    for (const SuggestionCard& card : cards(mode()))
        values.append(QVariantMap{{QStringLiteral("symbol"), card.symbol},
                                  {QStringLiteral("colorToken"), card.colorToken},
                                  {QStringLiteral("title"), card.title},
                                  {QStringLiteral("description"), card.description},
                                  {QStringLiteral("prompt"), card.prompt}});
    return values;
}
