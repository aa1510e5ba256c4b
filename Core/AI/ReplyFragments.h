#pragma once

#include <QString>

// Turns the whole decoded text after each token into the fragment that is new.
// A trailing U+FFFD (a character still missing bytes) is held back until a later
// token completes it; text already handed out is never taken back.
class ReplyFragments {
public:
    QString next(const QString& decoded);
    const QString& text() const { return m_previous; }
    // Starts over from `shown`, taken as handed out already (a decoding window moved on).
    void restart(const QString& shown);

private:
    QString m_previous;
};
