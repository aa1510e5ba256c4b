/*
 * Builds the system and user texts for the model's two memory jobs, extraction and consolidation.
 * Both user texts ask for a JSON array of objects with "content" and "category", the form
 * MemoryReplyParser accepts, so the wording and the parser have to change together. No state is
 * kept apart from two constant strings.
 */
#include "MemoryPrompts.h"

#include "MemoryCategoryPresentation.h"

#include <QStringList>

namespace MemoryPrompts {

QString extractionSystemPrompt()
{
    return QStringLiteral("You are a memory extraction assistant. Return only valid JSON.");
}

QString extractionUserPrompt(const QList<MessageSnapshot>& messages)
{
    static const QString head = QStringLiteral(
        "Analyze these conversation messages and extract memorable facts about the user.\n"
        "Only extract concrete, reusable facts that would be useful to remember in future conversations.\n"
        "Skip transient information, questions, or temporary context.\n"
        "\n"
        "Messages:\n");
    // The category words have to be ones memoryCategoryFromRawValue accepts; the parser drops a
    // memory with any other word.
    static const QString tail = QStringLiteral(
        "\n\n"
        "Return a JSON array of memories. Each memory should have:\n"
        "- \"content\": A clear, third-person statement about the user (e.g., \"User's name is John\")\n"
        "- \"category\": One of \"personal\", \"preference\", \"fact\", \"context\"\n"
        "\n"
        "Categories:\n"
        "- personal: Name, location, job, family, age, etc.\n"
        "- preference: Likes, dislikes, favorites, habits\n"
        "- fact: Technical knowledge, skills, projects they're working on\n"
        "- context: Current situation, goals, ongoing topics\n"
        "\n"
        "Only return valid JSON array. If no memories found, return empty array [].\n"
        "Example: [{\"content\": \"User lives in Lisbon\", \"category\": \"personal\"}]");
    QStringList lines;
    for (const MessageSnapshot& message : messages)
        lines << QStringLiteral("[") + message.role + QStringLiteral("]: ") + message.content;
    // Joined by concatenation, so a "%1" typed by the user stays plain text. Without messages,
    // head and tail meet with nothing between them.
    return head + lines.join(QLatin1Char('\n')) + tail;
}

QString consolidationSystemPrompt()
{
    return QStringLiteral("You are a memory consolidation assistant. Return only valid JSON.");
}

QString consolidationPrompt(MemoryCategory category, const QStringList& contents)
{
    QStringList numbered;
    // The number is filled in before the content is appended, so a "%1" inside a memory is not
    // taken for a placeholder. Index 0 becomes "1. ".
    for (qsizetype i = 0; i < contents.size(); ++i)
        numbered << QStringLiteral("%1. ").arg(i + 1) + contents.at(i);
    // Each empty QString becomes a blank line when joined. The heading uses the display name but
    // the example uses the raw value, since the parser reads the category back by raw value. Seven
    // memories give a target of 7 / 2 = 3.
    const QStringList lines = {
        QStringLiteral("These are memories about a user in the \"") + displayName(category) +
            QStringLiteral("\" category."),
        QStringLiteral("Consolidate related memories into fewer, richer statements."),
        QStringLiteral("Preserve all important information but eliminate redundancy."),
        QString(),
        QStringLiteral("Current memories:"),
        numbered.join(QLatin1Char('\n')),
        QString(),
        QStringLiteral("Target: Reduce to approximately %1 memories.").arg(contents.size() / 2),
        QString(),
        QStringLiteral("Return a JSON array of consolidated memories."),
        QStringLiteral("Example: [{\"content\": \"User is Mira, a nurse living in Lisbon since 2018\", "
                       "\"category\": \"") +
            rawValue(category) + QStringLiteral("\"}]"),
    };
    return lines.join(QLatin1Char('\n'));
}

} // namespace MemoryPrompts
