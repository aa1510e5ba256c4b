/*
 * Exercises the decisions behind a chat message row and its picture card, with no window on
 * screen. Most tests build a Message, hand its address to MessageRowRules or GeneratedImage, and
 * compare what these report with fixed expectations; the larger tables sit in a _data method that
 * feeds the test of the same name one row at a time. Other tests change a message or trigger a
 * copy or save, then look at the outside effect: signals, clipboard, console lines or files on
 * disk. LinkRecorder takes over the process-wide URL handlers while it lives, so that opened links
 * can be counted instead of followed.
 */
#include "Features/Chat/MessageRowRules.h"
#include "ConsoleCapture.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"
#include "Features/Chat/GeneratedImage.h"
#include "Features/Chat/MarkdownBlockModel.h"
#include "Features/Chat/ReplyLinks.h"
#include "FileSystemFaults.h"

#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray png(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // QImage::save needs a device that is already open for writing; the encoded PNG lands in bytes
    // through the buffer.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Random pixels: a PNG that does not compress.
QByteArray noisyPng(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // A fixed seed gives the same pixels, and so the same picture, on each run.
    quint32 state = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // One step of a linear congruential generator. quint32 arithmetic wraps at 2^32 by
            // definition, so the overflow is part of the sequence.
            state = state * 1664525u + 1013904223u;
            // The top byte is alpha; forcing it to 0xff keeps the pixel opaque and leaves the
            // three colour bytes to the generator.
            image.setPixel(x, y, state | 0xff000000u);
        }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

std::unique_ptr<Message> reply(const QString& content, bool complete = true)
{
    return std::make_unique<Message>(QUuid::createUuid(), content, MessageRole::assistant, 0, complete);
}

// Records every link handed to the desktop, whatever its scheme.
class LinkRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
    // Schemes that must be refused are listed too: if the link rule let one through, it would be
    // recorded here rather than started on the desktop.
    const QStringList schemes{"http", "https", "mailto", "file", "javascript", "ftp", "data", "qrc"};
    LinkRecorder()
    {
        // The handler is looked up by name through the meta-object, so record has to stay a slot
        // of a Q_OBJECT class and keep its name.
        for (const QString& scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, this, "record");
    }
    ~LinkRecorder() override
    {
        // Handlers are global to the process; removing them here keeps Qt from calling an object
        // that no longer exists and gives the next recorder a clean start.
        for (const QString& scheme : schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }
public slots:
    void record(const QUrl& url) { opened.append(url); }
};

} // namespace

// What a message row decides without a window: its look, the visible text, the
// action row's buttons, the copy, the link rule and the image card's actions.
class MessageRowRulesTest : public QObject {
    Q_OBJECT

private slots:
    void rowDecidesLookTextAndButtons_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<int>("role");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<bool>("imageGeneration");
        QTest::addColumn<bool>("offersActions");
        QTest::addColumn<int>("look");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("thinking");
        // Buttons: S start over, C copy, R regenerate; "" no action row.
        QTest::addColumn<QString>("buttons");

        const int user = int(MessageRole::user);
        const int assistant = int(MessageRole::assistant);
        const int system = int(MessageRole::system);
        const int U = int(MessageRowRules::Look::User);
        const int I = int(MessageRowRules::Look::Image);
        const int A = int(MessageRowRules::Look::Assistant);

        // A closed section disappears together with the blank lines after it, which leaves exactly
        // "Hello".
        QTest::newRow("reasoning then text") << "<think>\n\n</think>\n\nHello" << assistant << true << false
                                             << true << A << "Hello" << false << "CR";
        QTest::newRow("two sections") << "<think>a</think>B<think>c</think>D" << assistant << true << false
                                      << true << A << "BD" << false << "CR";
        // While a section is open in an unfinished reply, even the text before it is held back:
        // "Hi " is not shown and the row counts as thinking.
        QTest::newRow("streaming open section")
            << "Hi <think>plan" << assistant << false << false << true << A << "" << true << "";
        // A finished reply whose model never closed its reasoning still offers its buttons.
        QTest::newRow("complete unclosed section")
            << "<think>plan it" << assistant << true << false << true << A << "plan it" << false << "CR";
        // A finished reply with nothing but the tag shows no text yet keeps both buttons, unlike
        // the blank reply below, whose content is whitespace alone and which gets no action row.
        QTest::newRow("complete, only an open tag")
            << "<think>" << assistant << true << false << true << A << "" << false << "CR";
        QTest::newRow("streaming text")
            << "Partial" << assistant << false << false << true << A << "Partial" << false << "";
        // The "Error:" prefix swaps copy and regenerate for start over. The match is
        // case-sensitive, as the lower-case row shows.
        QTest::newRow("error reply") << "Error: the model failed" << assistant << true << false << true << A
                                     << "Error: the model failed" << false << "S";
        // With actions switched off the same error falls back to copy alone, so the row is not
        // left without a button.
        QTest::newRow("error without start over") << "Error: the model failed" << assistant << true << false
                                                  << false << A << "Error: the model failed" << false << "C";
        QTest::newRow("lower-case error is text") << "error: nothing" << assistant << true << false << true
                                                  << A << "error: nothing" << false << "CR";
        QTest::newRow("image failure is text")
            << "❌ Image generation failed: x" << assistant << true << false << true << A
            << "❌ Image generation failed: x" << false << "CR";
        QTest::newRow("blank reply") << "  \n " << assistant << true << false << true << A << "" << false
                                     << "";
        QTest::newRow("system message")
            << "Note" << system << true << false << false << A << "Note" << false << "C";
        // Sections are cut from user text as well, and a user row has no action row.
        QTest::newRow("user message")
            << "<think>x</think> Hi" << user << true << false << false << U << "Hi" << false << "";
        // The image flag alone selects the image look; the empty content plays no part, and the
        // card brings its own actions instead of this row's buttons.
        QTest::newRow("generated image") << "" << assistant << true << true << true << I << "" << false << "";
    }

    void rowDecidesLookTextAndButtons()
    {
        QFETCH(QString, content);
        QFETCH(int, role);
        QFETCH(bool, complete);
        QFETCH(bool, imageGeneration);
        QFETCH(bool, offersActions);
        QFETCH(int, look);
        QFETCH(QString, shown);
        QFETCH(bool, thinking);
        QFETCH(QString, buttons);

        // Declared before rules, so it is destroyed after it; rules is given a bare pointer and
        // must not outlive the message.
        Message message(QUuid::createUuid(), content, MessageRole(role), 0, complete);
        message.setIsImageGeneration(imageGeneration);
        MessageRowRules rules;
        rules.setMessage(&message);
        rules.setOffersActions(offersActions);
        // The enum is compared as an int because the table column holds an int.
        QCOMPARE(int(rules.look()), look);
        QCOMPARE(rules.displayContent(), shown);
        QCOMPARE(rules.isThinking(), thinking);
        QString shownButtons;
        if (rules.showsStartOver())
            shownButtons += u'S';
        if (rules.showsCopy())
            shownButtons += u'C';
        if (rules.showsRegenerate())
            shownButtons += u'R';
        QCOMPARE(shownButtons, buttons);
        // The action row may be visible only if it has at least one button, and must be visible
        // then.
        QCOMPARE(rules.showsActionRow(), !buttons.isEmpty());
    }

    void streamingReplyGetsItsButtonsWhenComplete()
    {
        // Starts incomplete with an open section, the state of a reply that is still arriving.
        auto message = reply(QStringLiteral("<think>plan"), false);
        MessageRowRules rules;
        rules.setMessage(message.get());
        rules.setOffersActions(true);
        // Attached after the two setters above, so the count at the end covers changes to the
        // message alone.
        QSignalSpy changed(&rules, &MessageRowRules::changed);
        QVERIFY(rules.isThinking());
        QVERIFY(!rules.showsWaiting());
        // Empty and incomplete means waiting. Thinking and waiting are separate states: the open
        // section before this line was not waiting.
        message->setContent(QString());
        QVERIFY(rules.showsWaiting());
        message->setContent(QStringLiteral("<think>plan</think>Done"));
        QVERIFY(!rules.showsWaiting());
        QVERIFY(!rules.isThinking());
        // All the text is there, but the buttons hold back until the message is marked complete.
        QVERIFY(!rules.showsActionRow());
        message->setIsComplete(true);
        QVERIFY(rules.showsCopy() && rules.showsRegenerate());
        // One signal for each of the three edits: content emptied, content replaced, completion
        // set. A fourth would mean needless updates in whatever listens.
        QCOMPARE(changed.count(), 3);
    }

    void copyPutsTheVisibleTextOnTheClipboardAndShowsTheCheckMarkForTwoSeconds()
    {
        auto message = reply(QStringLiteral("<think>secret plan</think>\n\nThe **answer**."));
        MessageRowRules rules;
        rules.setMessage(message.get());
        QCOMPARE(rules.copyIconSymbol(), QStringLiteral("doc.on.doc"));
        QSignalSpy copied(&rules, &MessageRowRules::isCopiedChanged);
        QElapsedTimer timer;
        timer.start();
        rules.copyToClipboard();
        // The reasoning is gone but the Markdown stars remain: the copy is the visible source
        // text, not its rendered form.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("The **answer**."));
        QVERIFY(rules.isCopied());
        QCOMPARE(rules.copyIconSymbol(), QStringLiteral("checkmark"));
        // wait() needs a fresh emission, so a signal sent during copyToClipboard() does not
        // satisfy it; this one has to come from the reset that follows.
        QVERIFY(copied.wait(5000));
        QVERIFY(!rules.isCopied());
        // Timers may fire slightly ahead of their interval, hence the 20 ms allowance.
        QVERIFY2(timer.elapsed() >= MessageRowRules::copiedMilliseconds - 20,
                 qPrintable(QString::number(timer.elapsed())));
    }

    void attachedPictureDecodesOrIsLeftOut()
    {
        Message good(QUuid::createUuid(), QStringLiteral("Look"), MessageRole::user, 0, true, std::nullopt,
                     false, std::nullopt, std::nullopt, std::nullopt, png(30, 20));
        // Begins like a PNG but holds no picture. The explicit length of 15 counts the 0x89 byte
        // and the 14 characters after it.
        Message corrupt(QUuid::createUuid(), QString(), MessageRole::user, 0, true, std::nullopt, false,
                        std::nullopt, std::nullopt, std::nullopt, QByteArray("\x89PNG not really", 15));
        MessageRowRules rules;
        rules.setMessage(&good);
        QVERIFY(rules.hasAttachedImage());
        QCOMPARE(rules.attachedImage().size(), QSize(30, 20));
        // The same rules object is reused on purpose: the picture decoded for the first message
        // must not linger once the second is set.
        rules.setMessage(&corrupt);
        QVERIFY(!rules.hasAttachedImage());
        QCOMPARE(rules.displayContent(), QString());
    }

    void linksOpenOnlyForHttpHttpsAndMailto_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << "https://example.org/a?b=c" << true;
        QTest::newRow("http") << "http://example.org" << true;
        QTest::newRow("mailto") << "mailto:someone@example.org" << true;
        // Schemes are case-insensitive, so the spelling must not decide.
        QTest::newRow("upper-case scheme") << "HTTPS://example.org" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("data") << "data:text/html,hi" << false;
        QTest::newRow("ftp") << "ftp://example.org/x" << false;
        QTest::newRow("qrc") << "qrc:/qt/qml/x.qml" << false;
        QTest::newRow("relative") << "../secrets" << false;
        // An allowed scheme is not enough for http; the address must also name a host.
        QTest::newRow("http without host") << "http:///path" << false;
        QTest::newRow("empty") << "" << false;
    }

    void linksOpenOnlyForHttpHttpsAndMailto()
    {
        QFETCH(QString, url);
        QFETCH(bool, opens);
        // Created before the link is opened, and anew for each row, so the list starts empty and
        // nothing leaves the test.
        LinkRecorder recorder;
        QCOMPARE(ReplyLinks::open(url), opens);
        // Checks the effect as well as the return value: an accepted link is passed on once, a
        // refused one not at all.
        QCOMPARE(recorder.opened.size(), opens ? 1 : 0);
    }

    void codeCopyTakesTheRawCodeOnly()
    {
        MarkdownBlockModel model;
        model.setText(QStringLiteral("Intro\n\n```python\nprint(\"<b>&\")\n```\n"));
        model.flush();
        QCOMPARE(model.rowCount(), 2);
        // Row 0 is the paragraph and row 7 does not exist; both are answered with false instead of
        // a copy.
        QVERIFY(!model.copyCode(0));
        QVERIFY(!model.copyCode(7));
        QVERIFY(model.copyCode(1));
        // Quotes, angle bracket and ampersand arrive unescaped, and neither the fences nor the
        // last line break come along.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("print(\"<b>&\")"));
    }

    void imageCardDecodesCaptionsAndSizesThePreview()
    {
        Message image(QUuid::createUuid(), QString(), MessageRole::assistant, 0, true, png(64, 48), true,
                      12.345, std::nullopt, QStringLiteral("FLUX.1 <schnell>"));
        GeneratedImage card;
        card.setMessage(&image);
        QVERIFY(card.decodes());
        QCOMPARE(card.imageSize(), QSizeF(64, 48));
        QCOMPARE(card.modelText(), QStringLiteral("FLUX.1 <schnell>"));
        // 12.345 seconds is cut to one decimal place.
        QCOMPARE(card.timeText(), QStringLiteral("12.3s"));

        // Carries neither a time nor a model name, so timeText() has to be empty for it rather
        // than keep the previous card's value.
        Message corrupt(QUuid::createUuid(), QString(), MessageRole::assistant, 0, true, QByteArray("junk"),
                        true);
        card.setMessage(&corrupt);
        QVERIFY(!card.decodes());
        QVERIFY(!property(card, "canSave").toBool());
        QVERIFY(!card.copyToClipboard());
        QCOMPARE(card.timeText(), QString());

        QTemporaryDir dir;
        // A refused save must not leave even an empty file behind.
        QVERIFY(!card.saveTo(QUrl::fromLocalFile(dir.filePath("x.png"))));
        QVERIFY(!QFile::exists(dir.filePath("x.png")));
    }

    void timeAndPreviewSizeFollowTheirRules()
    {
        // A default-constructed QLocale takes on the current default, which is put back further
        // down. German writes a decimal comma, so the switch proves that the text keeps its point
        // whatever the locale.
        const QLocale previous;
        QLocale::setDefault(QLocale(QLocale::German));
        QCOMPARE(GeneratedImage::formatTime(12.345), QStringLiteral("12.3s"));
        QCOMPARE(GeneratedImage::formatTime(0.04), QStringLiteral("0.0s"));
        QLocale::setDefault(previous);

        // Pairs of picture size and expected preview. Large pictures shrink in proportion to fit
        // 1200 by 900: 2048x1024 has ratio 2 and becomes 1200x600, while 1024x1024 is bound by the
        // height and becomes 900x900. Small ones are raised to at least 400 by 300 side by side,
        // so 300x200 gives 400x300 and not 400x267. Sizes in between stay as they are.
        const QList<std::pair<QSizeF, QSizeF>> cases = {
            {{512, 512}, {512, 512}},    {{1024, 1024}, {900, 900}},
            {{2048, 1024}, {1200, 600}}, {{300, 200}, {400, 300}},
            {{1200, 900}, {1200, 900}},  {{1201, 900}, {1200, 1200 / (1201.0 / 900)}},
            {{900, 1800}, {450, 900}},
        };
        for (const auto& [picture, expected] : cases) {
            const QSizeF got = GeneratedImage::previewSize(picture);
            // Compared with a tolerance because the scaled sides are floating-point quotients, as
            // in the 1201x900 case, whose height is about 899.25.
            QVERIFY2(qAbs(got.width() - expected.width()) < 0.01 &&
                         qAbs(got.height() - expected.height()) < 0.01,
                     qPrintable(QStringLiteral("%1x%2 -> %3x%4")
                                    .arg(picture.width())
                                    .arg(picture.height())
                                    .arg(got.width())
                                    .arg(got.height())));
        }
    }

    void saveWritesTheStoredBytesAtomically()
    {
        const QByteArray bytes = png(16, 16);
        Message image(QUuid::createUuid(), QString(), MessageRole::assistant, 0, true, bytes, true);
        GeneratedImage card;
        card.setMessage(&image);
        QTemporaryDir dir;

        ConsoleCapture console;
        const QString target = dir.filePath("generated_image.png");
        QVERIFY(card.saveTo(QUrl::fromLocalFile(target)));
        QFile written(target);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // Byte equality, not just an equal picture: the stored data is written as it is and not
        // encoded again.
        QCOMPARE(written.readAll(), bytes);
        QVERIFY(console.contains(QStringLiteral("[ImageSave] Saved to: ") + target));
        // Hidden files are listed too, so a leftover temporary file would show up here.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"generated_image.png"});

        // A target that is not a local file is refused.
        QVERIFY(!card.saveTo(QUrl(QStringLiteral("https://example.org/x.png"))));

        // A full volume: the picture already there stays whole and no partial file is left.
        const QString volume = dir.filePath("volume");
        QVERIFY(QDir().mkpath(volume));
        QString why;
        // Mounting can be impossible on the machine at hand; the rest of the test is then skipped
        // with the reason.
        if (!FileSystemFaults::mountSmallVolume(volume, 64 * 1024, &why))
            QSKIP(qPrintable(why));
        const QString old = volume + "/generated_image.png";
        {
            QFile f(old);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("previous picture");
        }
        FileSystemFaults::fill(volume + "/filler");
        // 256 x 256 pixels with three colour bytes each are 196,608 bytes before compression,
        // three times the 65,536 bytes asked for the volume, which is already filled.
        Message large(QUuid::createUuid(), QString(), MessageRole::assistant, 0, true, noisyPng(256, 256),
                      true);
        card.setMessage(&large);
        // Results are only collected until the volume is unmounted. A failing QVERIFY returns at
        // once, so a check placed earlier would leave the volume mounted.
        const bool refused = !card.saveTo(QUrl::fromLocalFile(old));
        QStringList left = QDir(volume).entryList(QDir::Files | QDir::Hidden);
        QFile kept(old);
        const QByteArray keptBytes = kept.open(QIODevice::ReadOnly) ? kept.readAll() : QByteArray();
        // An open file would keep the volume busy and block the unmount.
        kept.close();
        FileSystemFaults::unmount(volume);
        QVERIFY(refused);
        QVERIFY(std::any_of(console.lines().cbegin(), console.lines().cend(),
                            [](const QString& l) { return l.startsWith("[ImageSave] Failed: "); }));
        QCOMPARE(keptBytes, QByteArray("previous picture"));
        // The filler is the test's own file; once it is taken out, the old picture must be the
        // sole entry.
        left.removeAll("filler");
        QCOMPARE(left, QStringList{"generated_image.png"});
    }

    void shareCopiesThePictureAndSaysSo()
    {
        Message image(QUuid::createUuid(), QString(), MessageRole::assistant, 0, true, png(8, 6), true);
        GeneratedImage card;
        card.setMessage(&image);
        QSignalSpy notice(&card, &GeneratedImage::noticeChanged);
        QVERIFY(card.copyToClipboard());
        // The clipboard holds a decoded image of the full 8x6 size, not a file path or text.
        QCOMPARE(QGuiApplication::clipboard()->image().size(), QSize(8, 6));
        QCOMPARE(notice.count(), 1);
        QCOMPARE(card.notice(), QStringLiteral("Image copied to the clipboard"));
    }

private:
    // Reads a property by name through the meta-object, the way QML sees it.
    static QVariant property(const QObject& object, const char* name) { return object.property(name); }
};

// The Q_OBJECT classes are declared in this .cpp, so the moc output has to be included after them
// for the build to find their meta-objects.
QTEST_MAIN(MessageRowRulesTest)
#include "MessageRowRulesTest.moc"
