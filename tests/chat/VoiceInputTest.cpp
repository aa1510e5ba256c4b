/*
 * Checks VoiceInputManager's state without a microphone or recognizer. A subclass sets the
 * recording flag and the live text directly and logs the audio hooks, so a test can put the
 * manager into a state, call stopRecording or clearTranscription and see what changed. The live
 * text is handed over to the transcribed text on stop, and signal spies count the changes. Apart
 * from the check of the shared manager, the tests build their own manager, so no state passes
 * between them.
 */
#include "Core/Voice/VoiceInputManager.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Stands in for the recognizer: reports a recording and its live text.
class ScriptedVoice : public VoiceInputManager {
public:
    using VoiceInputManager::VoiceInputManager;
    // Enters the recording state through the setters, so no authorization or audio start is
    // involved; even a denied manager can be made to record.
    void record(const QString& partial)
    {
        setRecording(true);
        setPartialTranscription(partial);
    }
    // Changes the live text alone, which lets a test leave text behind while nothing is being
    // recorded.
    void hear(const QString& partial) { setPartialTranscription(partial); }
    // Names of the hooks in the order stopRecording ran them.
    QStringList calls;

protected:
    void stopAudio() override { calls << "stopAudio"; }
    void endAudio() override { calls << "endAudio"; }
};

} // namespace

class VoiceInputTest : public QObject {
    Q_OBJECT
private slots:
    void authorization_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("authorized");
        QTest::addColumn<QString>("message");
        using A = VoiceInputManager::Authorization;
        QTest::newRow("authorized") << int(A::authorized) << true << QString();
        QTest::newRow("denied") << int(A::denied) << false
                                << "Speech recognition access denied. Please enable in Settings.";
        QTest::newRow("restricted") << int(A::restricted) << false
                                    << "Speech recognition is restricted on this device.";
        // Not being authorized is no error by itself: these two states leave the message empty,
        // while a denial or restriction explains itself.
        QTest::newRow("not asked") << int(A::notDetermined) << false << QString();
        QTest::newRow("unknown") << int(A::unknown) << false << QString();
    }
    void authorization()
    {
        QFETCH(int, status);
        QFETCH(bool, authorized);
        QFETCH(QString, message);
        // The braces matter: with parentheses this line would declare a function taking a
        // parameter named status.
        VoiceInputManager voice{VoiceInputManager::Authorization(status)};
        QCOMPARE(voice.isAuthorized(), authorized);
        QCOMPARE(voice.errorMessage(), message);
        QVERIFY(!voice.isRecording());
    }

    void sharedManagerIsIdle()
    {
        VoiceInputManager& voice = VoiceInputManager::shared();
        QCOMPARE(&voice, &VoiceInputManager::shared());
        QVERIFY(!voice.isRecording());
        QVERIFY(!voice.isAuthorized());
        QCOMPARE(voice.errorMessage(), QString());
    }

    void stopWhileIdleChangesNothing()
    {
        ScriptedVoice voice(VoiceInputManager::Authorization::authorized);
        voice.hear("stray text");
        // The spies are made after the stray text is set, so they count what stopRecording does
        // and nothing earlier.
        QSignalSpy recording(&voice, &VoiceInputManager::isRecordingChanged);
        QSignalSpy text(&voice, &VoiceInputManager::transcribedTextChanged);
        voice.stopRecording();
        QVERIFY(voice.calls.isEmpty());
        QCOMPARE(voice.transcribedText(), QString());
        QCOMPARE(voice.partialTranscription(), QStringLiteral("stray text"));
        QCOMPARE(recording.count(), 0);
        QCOMPARE(text.count(), 0);
    }

    void stopHandsTheTextOver()
    {
        ScriptedVoice voice(VoiceInputManager::Authorization::authorized);
        voice.record("turn on the lights");
        QVERIFY(voice.isRecording());
        QSignalSpy recording(&voice, &VoiceInputManager::isRecordingChanged);
        QSignalSpy text(&voice, &VoiceInputManager::transcribedTextChanged);
        voice.stopRecording();
        // The audio is stopped before it is ended. The extra parentheses keep the commas of the
        // list from splitting the macro's arguments.
        QCOMPARE(voice.calls, (QStringList{"stopAudio", "endAudio"}));
        QVERIFY(!voice.isRecording());
        QCOMPARE(recording.count(), 1);
        QCOMPARE(voice.transcribedText(), QStringLiteral("turn on the lights"));
        QCOMPARE(text.count(), 1);
        // Stopping copies the live text and does not clear it.
        QCOMPARE(voice.partialTranscription(), QStringLiteral("turn on the lights"));
    }

    void stopWithEmptyPartialKeepsTheEarlierText()
    {
        ScriptedVoice voice(VoiceInputManager::Authorization::authorized);
        voice.record("first");
        voice.stopRecording();
        // The second recording hears nothing, so its stop must not overwrite the text of the first
        // with an empty one.
        voice.record("");
        voice.stopRecording();
        QCOMPARE(voice.transcribedText(), QStringLiteral("first"));
    }

    void clearEmptiesOnlyTheTexts()
    {
        // Denied on purpose: its error message is not empty, so the test would notice if clearing
        // wiped it.
        ScriptedVoice voice(VoiceInputManager::Authorization::denied);
        voice.record("words");
        voice.stopRecording();
        // A second recording is left running, so that at the clear both texts are filled and the
        // recording flag is set.
        voice.record("more words");
        voice.clearTranscription();
        QCOMPARE(voice.transcribedText(), QString());
        QCOMPARE(voice.partialTranscription(), QString());
        QVERIFY(voice.isRecording());
        QVERIFY(!voice.isAuthorized());
        QCOMPARE(voice.errorMessage(),
                 QStringLiteral("Speech recognition access denied. Please enable in Settings."));
    }
};

QTEST_GUILESS_MAIN(VoiceInputTest)
#include "VoiceInputTest.moc"
