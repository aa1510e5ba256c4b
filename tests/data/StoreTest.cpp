/*
 * Exercises the SQLite-backed store end to end: records go in through a ModelContext, are saved,
 * and are then examined through a reopened store or through a separate raw connection that shows
 * what is really in the file. Further tests cover ordering, filters, failed saves, autosave, and
 * files that must be refused without being changed. The fixture switches autosave off, so a plain
 * insert or change stays in memory until something such as save(), a fetch or closing the store
 * writes it. All timestamps come from one hand-driven clock.
 */
#include "StoreFixture.h"

#include "Core/Data/Conversation.h"
#include "Core/Data/Memory.h"
#include "Core/Data/Message.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/Clock.h"
#include "FileSystemFaults.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>

#include <chrono>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// Gives an empty array when the path cannot be opened for reading, as with a folder or a missing
// file. That differs from the digest of an empty file, which has 32 bytes, so comparing two
// digests also notices a file that has come into being.
QByteArray fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Sets every third byte and leaves the others zero: seed 'p' gives 112, 0, 0, 115, 0, 0, 118 and
// so on. Code that treats image bytes as a C string would cut them off after the first byte.
// Different seeds keep two images apart.
QByteArray bytesWithZeros(char seed, int size)
{
    // The fill with zeros matters, as the loop skips two bytes out of three.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; i += 3)
        bytes[i] = char(seed + i);
    return bytes;
}

} // namespace

class StoreTest : public QObject {
    Q_OBJECT
private slots:
    void init() { Clock::install(&m_clock); }
    // Each StoreFixture is local to its test, so its store is closed, pending changes saved,
    // before the clock is taken away here.
    void cleanup() { Clock::install(nullptr); }

    void newStoreHasItsTablesVersionAndWal()
    {
        StoreFixture store;
        // The raw connection below then reads a file that no context has open, so the answers come
        // from what was written and not from a live connection.
        store.close();
        // Names starting with sqlite_ belong to SQLite itself and are left out. The list has to be
        // extended, in alphabetical order, when the schema gains a table.
        const QVariantList tables = store.raw(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
        QCOMPARE(tables, (QVariantList{"conversations", "image_blobs", "memories", "messages", "metadata"}));
        QCOMPARE(store.raw("SELECT value FROM metadata WHERE key = 'schemaVersion'"), QVariantList{"1.0.0"});
        // WAL mode is recorded in the database file, which is why a new connection reports it
        // without having set it.
        QCOMPARE(store.raw("PRAGMA journal_mode"), QVariantList{"wal"});
        // Image bytes never sit in the message rows.
        const QVariantList messageColumns = store.raw("SELECT name FROM pragma_table_info('messages')");
        QVERIFY(!messageColumns.contains("imageData"));
        QVERIFY(!messageColumns.contains("attachedImageData"));
    }

    void reopeningKeepsEveryAttribute()
    {
        StoreFixture store;
        const QUuid conversationId = QUuid::createUuid();
        const QUuid sourceId = QUuid::createUuid();
        const QUuid messageId = QUuid::createUuid();
        // The two images differ in seed and length, so a mix-up of the generated and the attached
        // one would show.
        const QByteArray image = bytesWithZeros('p', 1000);
        const QByteArray attached = bytesWithZeros('j', 777);
        {
            auto* conversation = new Conversation(conversationId, "Trip", "model-a", QString("Be brief"));
            conversation->setIsArchived(true);
            // Only the conversation is inserted. Messages added to it afterwards are stored with
            // it and need no insert of their own.
            store.context()->insert(conversation);
            auto* bare = new Conversation(QUuid::createUuid(), "Bare", "model-b", QString(""));
            store.context()->insert(bare);
            // The half second is on purpose: createdAt is 12:00:00 and updatedAt becomes
            // 12:00:01.500, so a store that kept whole seconds would fail the comparison after
            // reopening.
            m_clock.advance(1500ms);
            // The seed is -(2^53 + 1), the first whole number below zero that a double cannot
            // hold. Passing through a double on the way to the file or back would turn it into
            // -9007199254740992.
            conversation->addMessage(new Message(messageId, "picture", MessageRole::assistant, 42, false,
                                                 image, true, 2.5, -9007199254740993LL, QString("flux"),
                                                 attached));
            // A null text is stored as "".
            conversation->addMessage(new Message(QString(), MessageRole::user));
            auto* emptyImage = new Message("empty image", MessageRole::user);
            emptyImage->setAttachedImageData(QByteArray()); // present, though empty
            conversation->addMessage(emptyImage);
            store.context()->insert(
                new Memory(QUuid::createUuid(), " I like tea ", MemoryCategory::preference, sourceId, true));
            QVERIFY(store.context()->save());
        }
        // From here on the records are read anew by another container; the braces above keep the
        // old pointers from being used by mistake.
        store.reopen();

        // Descending by title puts Trip at index 0 and Bare at index 1, which the checks below
        // rely on.
        const QList<Conversation*> conversations =
            store.context()->fetchConversations(FetchDescriptor::sortedBy("title", Qt::DescendingOrder));
        QCOMPARE(conversations.size(), 2);
        Conversation* conversation = conversations[0];
        QCOMPARE(conversation->id(), conversationId);
        QCOMPARE(conversation->title(), QString("Trip"));
        QCOMPARE(conversation->modelId(), QString("model-a"));
        QCOMPARE(conversation->systemPrompt(), std::optional<QString>("Be brief"));
        QVERIFY(conversation->isArchived());
        // A fixed date, the clock's reading before it is first moved. The test above this one does
        // not advance the shared clock; keep it that way, or this comparison shifts with it.
        QCOMPARE(conversation->createdAt(), QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC));
        QCOMPARE(conversation->updatedAt(), m_clock.now());
        QCOMPARE(conversations[1]->systemPrompt(), std::optional<QString>(""));

        // All three messages carry the same creation time, so their positions here also show that
        // insertion order survived.
        const QList<Message*> messages = conversation->messages();
        QCOMPARE(messages.size(), 3);
        Message* message = messages[0];
        QCOMPARE(message->id(), messageId);
        QCOMPARE(message->content(), QString("picture"));
        QCOMPARE(message->role(), MessageRole::assistant);
        QCOMPARE(message->tokenCount(), 42);
        QVERIFY(!message->isComplete());
        QVERIFY(message->isImageGeneration());
        QCOMPARE(message->generationTime(), std::optional(2.5));
        QCOMPARE(message->imageSeed(), std::optional<qint64>(-9007199254740993LL));
        QCOMPARE(message->generationModel(), std::optional<QString>("flux"));
        QCOMPARE(message->conversation(), conversation);
        QCOMPARE(message->imageData(), std::optional(image));
        QCOMPARE(message->attachedImageData(), std::optional(attached));

        Message* plain = messages[1];
        QCOMPARE(plain->content(), QString(""));
        QVERIFY(!plain->generationTime());
        QVERIFY(!plain->imageSeed());
        QVERIFY(!plain->generationModel());
        QVERIFY(!plain->hasImageData());
        QVERIFY(!plain->imageData());
        QVERIFY(!plain->attachedImageData());
        // An image that is present with no bytes has to stay distinct from no image at all, as in
        // the plain message above, where the optional is empty.
        QVERIFY(messages[2]->hasAttachedImageData());
        QCOMPARE(messages[2]->attachedImageData(), std::optional(QByteArray()));

        const QList<Memory*> memories = store.context()->fetchMemories();
        QCOMPARE(memories.size(), 1);
        QCOMPARE(memories[0]->content(), QString(" I like tea "));
        QCOMPARE(memories[0]->category(), MemoryCategory::preference);
        QCOMPARE(memories[0]->sourceConversationId(), sourceId);
        QVERIFY(memories[0]->isManuallyAdded());
        QCOMPARE(memories[0]->contentHash(), Memory::hash("i like tea"));
        QVERIFY(!memories[0]->lastAccessedAt().isValid());
    }

    void changesOfStoredRecordsReachTheFile()
    {
        StoreFixture store;
        auto* conversation = new Conversation;
        store.context()->insert(conversation);
        auto* reply = new Message("", MessageRole::assistant, nullptr);
        conversation->addMessage(reply);
        // The first save writes new rows and the second one, after the setters, has to update
        // them. hasChanges() must fall back to false in between, or the later check that the
        // setters mark the records as changed would prove nothing.
        QVERIFY(store.context()->save());
        QVERIFY(!store.context()->hasChanges());

        conversation->setTitle("Renamed");
        reply->setContent("streamed text");
        reply->setIsComplete(true);
        reply->setImageData(QByteArray("png"));
        QVERIFY(store.context()->hasChanges());
        QVERIFY(store.context()->save());
        store.reopen();

        Conversation* again = store.context()->fetchConversations().value(0);
        QVERIFY(again);
        QCOMPARE(again->title(), QString("Renamed"));
        QCOMPARE(again->messages().size(), 1);
        QCOMPARE(again->messages()[0]->content(), QString("streamed text"));
        QVERIFY(again->messages()[0]->isComplete());
        QCOMPARE(again->messages()[0]->imageData(), std::optional(QByteArray("png")));

        // Clearing the image must remove its row in image_blobs, not just detach it from the
        // message. The raw count reads the file after the save, so a row left behind would be
        // seen.
        again->messages()[0]->setImageData(std::nullopt);
        QVERIFY(store.context()->save());
        QCOMPARE(store.rawCount("SELECT count(*) FROM image_blobs"), 0);
    }

    void deletingAConversationDeletesItsMessagesAndImages()
    {
        StoreFixture store;
        auto* doomed = new Conversation;
        auto* kept = new Conversation;
        store.context()->insert(doomed);
        store.context()->insert(kept);
        doomed->addMessage(
            new Message(QUuid::createUuid(), "a", MessageRole::assistant, 0, true, QByteArray("img")));
        doomed->addMessage(new Message(QUuid::createUuid(), "b", MessageRole::user, 0, true, std::nullopt,
                                       false, std::nullopt, std::nullopt, std::nullopt, QByteArray("att")));
        kept->addMessage(
            new Message(QUuid::createUuid(), "c", MessageRole::user, 0, true, QByteArray("keep")));
        const QUuid doomedId = doomed->id();
        QVERIFY(store.context()->save());
        // Reopening drops the loaded messages, so that the delete below meets a conversation whose
        // messages the context has not read.
        store.reopen();

        // Messages not yet read from the store go too (the cascade is in the store).
        Conversation* stored =
            store.context()->fetchConversations(FetchDescriptor::where("id", doomedId)).value(0);
        QVERIFY(stored);
        QSignalSpy removed(store.context(), &ModelContext::recordRemoved);
        store.context()->remove(stored);
        QVERIFY(stored->isDeleted());
        QVERIFY(store.context()->save());
        // One signal, for the conversation alone: its two messages were never loaded, so there are
        // no objects to announce, although their rows go as well.
        QCOMPARE(removed.count(), 1);

        QCOMPARE(store.rawCount("SELECT count(*) FROM conversations"), 1);
        QCOMPARE(store.raw("SELECT content FROM messages"), QVariantList{"c"});
        // Three images were stored, one of them an attachment. Both of the deleted conversation
        // are gone, which shows that the cascade runs from conversation to message to image.
        QCOMPARE(store.raw("SELECT data FROM image_blobs"), QVariantList{QByteArray("keep")});

        // Loaded messages are marked deleted with their conversation.
        Conversation* other = store.context()->fetchConversations().value(0);
        // Reading the list loads the message, which makes this the opposite case of the one above:
        // now there is an object to mark.
        Message* message = other->messages().value(0);
        QVERIFY(message);
        store.context()->remove(other);
        QVERIFY(message->isDeleted());
        QVERIFY(store.context()->fetchMessages().isEmpty());
        // There has been no save() since remove(), yet the file is already up to date: by the time
        // the fetch above returns, the pending deletion has been written.
        QCOMPARE(store.rawCount("SELECT count(*) FROM image_blobs"), 0);
    }

    void deletingAMessageLeavesItsConversation()
    {
        StoreFixture store;
        auto* conversation = new Conversation;
        store.context()->insert(conversation);
        auto* first = new Message("first", MessageRole::user);
        auto* second = new Message("second", MessageRole::assistant);
        conversation->addMessage(first);
        conversation->addMessage(second);
        QVERIFY(store.context()->save());
        // Set up after the save, so that the signals from the two addMessage() calls are not
        // counted.
        QSignalSpy changed(conversation, &Conversation::messagesChanged);
        store.context()->remove(second);
        // The list shrinks as soon as remove() returns, before anything is saved, and the signal
        // comes exactly once.
        QCOMPARE(conversation->messages(), QList<Message*>{first});
        QCOMPARE(changed.count(), 1);
        QVERIFY(store.context()->save());
        store.reopen();
        Conversation* again = store.context()->fetchConversations().value(0);
        QCOMPARE(again->messages().size(), 1);
        QCOMPARE(again->messages()[0]->content(), QString("first"));
    }

    void aMessageMovedOutOfADeletedConversationStays()
    {
        // Moved, then its old conversation deleted, all in one save: the
        // store's cascade must not take the message along.
        StoreFixture store;
        auto* from = new Conversation(QUuid::createUuid(), "from");
        auto* to = new Conversation(QUuid::createUuid(), "to");
        store.context()->insert(from);
        store.context()->insert(to);
        auto* moved =
            new Message(QUuid::createUuid(), "moved", MessageRole::user, 0, true, QByteArray("img"));
        from->addMessage(moved);
        from->addMessage(new Message("left behind", MessageRole::user));
        QVERIFY(store.context()->save());

        // Both steps are pending together. The message's new conversation has to reach the file
        // before the old conversation's row is deleted, since the row would otherwise still point
        // to it and be taken by the cascade.
        to->addMessage(moved);
        store.context()->remove(from);
        QVERIFY(!moved->isDeleted());
        QVERIFY(store.context()->save());
        store.reopen();

        Conversation* again = store.context()->fetchConversations().value(0);
        QVERIFY(again);
        QCOMPARE(again->title(), QString("to"));
        QCOMPARE(again->messages().size(), 1);
        QCOMPARE(again->messages()[0]->content(), QString("moved"));
        QCOMPARE(again->messages()[0]->imageData(), std::optional(QByteArray("img")));
        // The message that was not moved has gone with its conversation, so the cascade did run in
        // this save.
        QCOMPARE(store.rawCount("SELECT count(*) FROM messages"), 1);
    }

    void messagesKeepCreatedAtThenInsertionOrder()
    {
        StoreFixture store;
        auto* conversation = new Conversation;
        store.context()->insert(conversation);
        // Kept for the end of the test, when the clock has moved on and a message with the
        // original time is needed.
        const QDateTime t0 = m_clock.now();
        const QStringList sameTime{"one", "two", "three", "four", "five"};
        for (const QString& text : sameTime)
            conversation->addMessage(new Message(text, MessageRole::user));
        auto* earlier = new Message("earlier", MessageRole::assistant);
        // Dated one minute before the others but added after them: it must come first, so creation
        // time outranks the order of insertion. The five messages of equal time fall back on
        // insertion order.
        earlier->setCreatedAt(m_clock.now().addSecs(-60));
        conversation->addMessage(earlier);
        m_clock.advance(1s);
        conversation->addMessage(new Message("later", MessageRole::user));

        const QStringList expected = QStringList{"earlier"} + sameTime + QStringList{"later"};
        auto contents = [](const QList<Message*>& messages) {
            QStringList out;
            for (const Message* m : messages)
                out << m->content();
            return out;
        };
        // The same expected list is checked in memory, through fetches with and without a sort or
        // filter, and again after reopening. The tie between equal times must therefore be settled
        // the same way in the loaded list and in the stored rows.
        QCOMPARE(contents(conversation->messages()), expected);
        // Fetching by a conversation not yet saved finds its messages.
        QCOMPARE(contents(store.context()->fetchMessages(
                     FetchDescriptor::where("conversation", QVariant::fromValue(conversation)))),
                 expected);
        QVERIFY(store.context()->save());
        store.reopen();
        Conversation* again = store.context()->fetchConversations().value(0);
        QCOMPARE(contents(again->messages()), expected);
        QCOMPARE(contents(store.context()->fetchMessages()), expected);
        QCOMPARE(contents(store.context()->fetchMessages(FetchDescriptor::sortedBy("createdAt"))), expected);
        QCOMPARE(contents(store.context()->fetchMessages(
                     FetchDescriptor::where("conversation", QVariant::fromValue(again)))),
                 expected);

        // A message appended after reopening still follows those of the same time.
        auto* six = new Message("six", MessageRole::user);
        // The new message is built one second after t0, so its time is set back before it is
        // added. It then belongs behind five and in front of later, in the middle of the list and
        // not at its end.
        six->setCreatedAt(t0);
        again->addMessage(six);
        const QStringList withSix = QStringList{"earlier"} + sameTime + QStringList{"six", "later"};
        QCOMPARE(contents(again->messages()), withSix);
    }

    void imageBytesAreReadOnlyWhenAskedFor()
    {
        StoreFixture store;
        auto* conversation = new Conversation;
        store.context()->insert(conversation);
        const QByteArray image = bytesWithZeros('i', 4096);
        conversation->addMessage(
            new Message(QUuid::createUuid(), "one", MessageRole::assistant, 0, true, image));
        conversation->addMessage(
            new Message(QUuid::createUuid(), "two", MessageRole::assistant, 0, true, image));
        QVERIFY(store.context()->save());
        store.reopen();

        const QList<Message*> messages = store.context()->fetchMessages();
        QCOMPARE(messages.size(), 2);
        // The fetch already knows that an image exists, though its bytes are not read before
        // imageData() is called.
        QVERIFY(messages[0]->hasImageData());
        QCOMPARE(messages[0]->imageData(), std::optional(image));
        // Take the second image away behind the context's back: had the fetch
        // read the bytes, the message would still return them.
        store.raw("DELETE FROM image_blobs WHERE message = (SELECT pk FROM messages WHERE content = 'two')");
        // The message now finds no row for its bytes and returns an empty optional. The raw delete
        // picked only the image of two, so the first message keeps its own.
        QVERIFY(!messages[1]->imageData());
        QCOMPARE(messages[0]->imageData(), std::optional(image));
    }

    void oneObjectPerStoredRow()
    {
        StoreFixture store;
        auto* conversation = new Conversation;
        store.context()->insert(conversation);
        auto* a = new Message("same", MessageRole::user);
        auto* b = new Message("same", MessageRole::user);
        // Two messages with the same id, text and time are still two records. The context tells
        // them apart by their row, so neither may replace or hide the other.
        b->setId(a->id());
        b->setCreatedAt(a->createdAt());
        conversation->addMessage(a);
        conversation->addMessage(b);
        QVERIFY(store.context()->save());

        const QList<Message*> byQuery =
            store.context()->fetchMessages(FetchDescriptor::where("content", "same"));
        const QList<Message*> byId = store.context()->fetchMessages(FetchDescriptor::where("id", a->id()));
        // These compare pointers, not contents: a fetch has to hand back the objects already in
        // the context, in insertion order, whichever attribute it filters by.
        QCOMPARE(byQuery, (QList<Message*>{a, b}));
        QCOMPARE(byId, (QList<Message*>{a, b}));
        QVERIFY(byQuery[0] != byQuery[1]);
        QCOMPARE(store.context()->fetchConversations().value(0), conversation);
        QCOMPARE(conversation->messages(), (QList<Message*>{a, b}));
    }

    void fetchFiltersAndSorts()
    {
        StoreFixture store;
        // Gives three memories one second apart: 0 and 2 are in the context category, 1 is a fact,
        // and only 2 was added by hand. Each filter below picks a different set of them.
        for (int i = 0; i < 3; ++i) {
            auto* memory =
                new Memory(QUuid::createUuid(), QString("memory %1").arg(i),
                           i == 1 ? MemoryCategory::fact : MemoryCategory::context, QUuid(), i == 2);
            store.context()->insert(memory);
            m_clock.advance(1s);
        }
        QVERIFY(store.context()->save());
        auto contents = [](const QList<Memory*>& memories) {
            QStringList out;
            for (const Memory* m : memories)
                out << m->content();
            return out;
        };
        // Filled beforehand to show that a successful fetch clears the error text and does not
        // leave an earlier message standing.
        QString error = "stale";
        QCOMPARE(contents(store.context()->fetchMemories(
                     FetchDescriptor::sortedBy("updatedAt", Qt::DescendingOrder), &error)),
                 (QStringList{"memory 2", "memory 1", "memory 0"}));
        QVERIFY(error.isEmpty());
        QCOMPARE(contents(store.context()->fetchMemories(
                     FetchDescriptor::where("category", QVariant::fromValue(MemoryCategory::context)))),
                 (QStringList{"memory 0", "memory 2"}));
        QCOMPARE(contents(store.context()->fetchMemories(FetchDescriptor::where("isManuallyAdded", true))),
                 QStringList{"memory 2"});
        // The hash ignores case, so the upper-case text finds the memory stored in lower case.
        QCOMPARE(contents(store.context()->fetchMemories(
                     FetchDescriptor::where("contentHash", Memory::hash("MEMORY 1")))),
                 QStringList{"memory 1"});
        // An invalid QVariant asks for records without a source conversation, and all three have
        // none.
        QCOMPARE(
            store.context()->fetchMemories(FetchDescriptor::where("sourceConversationId", QVariant())).size(),
            3);
        // Text that is no UUID must match nothing. Were it turned into a null id, it would match
        // all three memories, as in the fetch above.
        QVERIFY(store.context()
                    ->fetchMemories(FetchDescriptor::where("sourceConversationId", "not-a-uuid"))
                    .isEmpty());
        Memory* any = store.context()->fetchMemories().value(0);
        // Ids may also be given as text, here in the form with braces.
        const QString braced = any->id().toString(QUuid::WithBraces).toLower();
        QCOMPARE(store.context()->fetchMemories(FetchDescriptor::where("id", braced)), QList<Memory*>{any});
        // Pending inserts are seen by a fetch.
        store.context()->insert(
            new Memory(QUuid::createUuid(), "fresh", MemoryCategory::fact, QUuid(), false));
        QCOMPARE(store.context()->fetchMemories(FetchDescriptor::where("content", "fresh")).size(), 1);

        // Attribute names are checked, never pasted into the query.
        for (const char* bad : {"nosuch", "content; DROP TABLE memories", "pk", "imageData"}) {
            error.clear();
            // An unknown name gives an empty result and an error, not an unfiltered list. The same
            // names are then tried as sort keys, and pk is refused although the messages table has
            // such a column, because it is not an attribute of the record.
            QVERIFY(store.context()->fetchMemories(FetchDescriptor::where(bad, "x"), &error).isEmpty());
            QVERIFY2(!error.isEmpty(), bad);
            error.clear();
            store.context()->fetchMemories(FetchDescriptor::sortedBy(bad), &error);
            QVERIFY2(!error.isEmpty(), bad);
        }
        // Three from the loop plus the fresh one. The table is still there, and the pending memory
        // reached the file without a call to save().
        QCOMPARE(store.rawCount("SELECT count(*) FROM memories"), 4);
    }

    void deleteAllOfAType()
    {
        StoreFixture store;
        auto* conversation = new Conversation;
        store.context()->insert(conversation);
        auto* message = new Message("hi", MessageRole::user);
        conversation->addMessage(message);
        store.context()->insert(new Memory(QUuid::createUuid(), "m", MemoryCategory::fact, QUuid(), false));
        QSignalSpy removed(store.context(), &ModelContext::recordRemoved);
        // Nothing has been saved so far, so this has to cope with records that exist only in
        // memory.
        QVERIFY(store.context()->deleteAll(RecordKind::conversation));
        QVERIFY(conversation->isDeleted());
        QVERIFY(message->isDeleted());
        // One signal for the conversation and one for its message, which is loaded and goes along
        // with it.
        QCOMPARE(removed.count(), 2);
        QCOMPARE(store.rawCount("SELECT count(*) FROM messages"), 0);
        // The memory was never saved explicitly, but deleteAll() writes the pending changes of the
        // other kinds too, and leaves those records alone.
        QCOMPARE(store.rawCount("SELECT count(*) FROM memories"), 1);
        QVERIFY(store.context()->deleteAll(RecordKind::memory));
        QVERIFY(store.context()->fetchMemories().isEmpty());
    }

    void aFailedSaveWritesNothingAndKeepsTheChanges()
    {
        StoreFixture store;
        auto* kept = new Conversation(QUuid::createUuid(), "kept");
        store.context()->insert(kept);
        QVERIFY(store.context()->save());
        // Lets the save fail in the middle. RAISE(ABORT) undoes only the statement that hit the
        // trigger and keeps the transaction open, so the rest is undone only if the context rolls
        // back.
        store.raw(
            "CREATE TRIGGER refuse BEFORE INSERT ON memories BEGIN SELECT RAISE(ABORT, 'disk says no'); END");

        auto* conversation = new Conversation(QUuid::createUuid(), "new");
        store.context()->insert(conversation);
        conversation->addMessage(
            new Message(QUuid::createUuid(), "m", MessageRole::user, 0, true, QByteArray("b")));
        // Renamed and then removed, so the pending work holds inserts of three kinds, a change and
        // a deletion. None of them may show up in the file after the failure.
        kept->setTitle("kept, renamed");
        store.context()->remove(kept);
        store.context()->insert(
            new Memory(QUuid::createUuid(), "memory", MemoryCategory::fact, QUuid(), false));
        QString error;
        QVERIFY(!store.context()->save(&error));
        QVERIFY2(error.contains("disk says no"), qPrintable(error));
        QVERIFY(store.context()->hasChanges());
        // A record of a rolled-back insert must not count as stored, or the next save would try to
        // update a row that does not exist.
        QVERIFY(!conversation->isStored());
        // Nothing of the transaction reached the file.
        QCOMPARE(store.raw("SELECT title FROM conversations"), QVariantList{"kept"});
        QCOMPARE(store.rawCount("SELECT count(*) FROM messages"), 0);
        QCOMPARE(store.rawCount("SELECT count(*) FROM image_blobs"), 0);

        store.raw("DROP TRIGGER refuse");
        // The same pending changes go through once the trigger is gone, with nothing inserted a
        // second time by the test. The error text from the first attempt has to be cleared.
        QVERIFY(store.context()->save(&error));
        QVERIFY(error.isEmpty());
        QCOMPARE(store.raw("SELECT title FROM conversations"), QVariantList{"new"});
        QCOMPARE(store.rawCount("SELECT count(*) FROM messages"), 1);
        QCOMPARE(store.rawCount("SELECT count(*) FROM image_blobs"), 1);
        QCOMPARE(store.rawCount("SELECT count(*) FROM memories"), 1);
    }

    void autosaveWritesShortlyAfterAChange()
    {
        StoreFixture store;
        // The fixture turns this off after opening, so it has to be switched on for this test.
        store.context()->setAutosaveEnabled(true);
        store.context()->insert(new Conversation(QUuid::createUuid(), "autosaved"));
        // The insert alone writes nothing; the change waits for the delay to pass.
        QCOMPARE(store.rawCount("SELECT count(*) FROM conversations"), 0);
        // The delay runs on the installed clock, so advancing it by exactly that much triggers the
        // save before advance() returns. No real waiting and no event loop are involved.
        m_clock.advance(ModelContext::autosaveDelay);
        QVERIFY(!store.context()->hasChanges());
        QCOMPARE(store.raw("SELECT title FROM conversations"), QVariantList{"autosaved"});
    }

    void closingSavesPendingChanges()
    {
        StoreFixture store;
        store.context()->insert(new Conversation(QUuid::createUuid(), "pending"));
        // There is no save() and autosave is off, so the row below can only come from the closing
        // itself.
        store.close();
        QCOMPARE(store.raw("SELECT title FROM conversations"), QVariantList{"pending"});
    }

    void storesThatCannotBeOpenedAreLeftAlone_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a folder") << "folder";
        QTest::newRow("not a database") << "text";
        QTest::newRow("newer schema version") << "newer";
        QTest::newRow("another program's database") << "foreign";
        QTest::newRow("missing parent folder") << "missing";
    }
    void storesThatCannotBeOpenedAreLeftAlone()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QString path = dir.filePath("store.sqlite");
        if (kind == "folder") {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == "text") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // 42 bytes times 100, well beyond the 100 bytes of an SQLite header, so the file
            // cannot pass for a new or empty database.
            file.write(QByteArray("these are someone's notes, not a database\n").repeated(100));
        } else if (kind == "missing") {
            path = dir.filePath("absent/store.sqlite");
        } else {
            {
                // Both remaining kinds hold a table that is not the store's. The newer kind also
                // gets a metadata table with a higher schema version, while the foreign one has no
                // metadata at all.
                StoreFixture::rawColumn(path, "CREATE TABLE notes (body TEXT)");
                StoreFixture::rawColumn(path, "INSERT INTO notes VALUES ('keep me')");
            }
            if (kind == "newer") {
                StoreFixture::rawColumn(path,
                                        "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
                StoreFixture::rawColumn(path, "INSERT INTO metadata VALUES ('schemaVersion', '2.0.0')");
            }
        }
        // The file written above is closed by now, its QFile or raw connection having gone out of
        // scope, so the digest covers the full contents. For a folder or a missing path it is
        // empty.
        const QByteArray before = fileDigest(path);
        const QStringList entriesBefore = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        QString error;
        std::unique_ptr<ModelContainer> container = ModelContainer::open(path, &error);
        QVERIFY(!container);
        QVERIFY(!error.isEmpty());
        // The message must name the version that was found, so that the user can tell a newer
        // store from a broken one.
        if (kind == "newer")
            QVERIFY2(error.contains("2.0.0"), qPrintable(error));
        QCOMPARE(fileDigest(path), before);
        // Catches what the digest cannot see: a journal left next to the file, or a parent folder
        // created for the missing path.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), entriesBefore);
    }

    void storeProblemsNameTheRealCause_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("says");
        // Taken from the system at run time, so the comparison does not depend on how the platform
        // words the error.
        const QString denied = qt_error_string(EACCES);
        QTest::newRow("folder behind a closed one") << "closed"
                                                    << "cannot be reached: " + denied;
        QTest::newRow("folder missing, parent read-only") << "readOnlyParent"
                                                          << "cannot be created in";
        QTest::newRow("read-only folder") << "readOnlyFolder"
                                          << "is not writable: " + denied;
        QTest::newRow("store file closed") << "closedFile"
                                           << "cannot be read and written: " + denied;
    }
    void storeProblemsNameTheRealCause()
    {
        QFETCH(QString, kind);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString gate = dir.filePath("gate");
        QVERIFY(QDir().mkpath(gate));
        QString path = gate + "/Quorlin/Quorlin.sqlite";
        // Read and search but no write: the folder can be entered, yet nothing can be created in
        // it. The read-only kinds keep this mode and the other two replace it.
        mode_t gateMode = 0500;
        if (kind == "closed") {
            QVERIFY(QDir().mkpath(gate + "/Quorlin"));
            // Without the search permission not even the existence of the inner folder can be
            // found out, so the message must not claim that it is missing.
            gateMode = 0;
        } else if (kind == "readOnlyFolder" || kind == "closedFile") {
            path = gate + "/Quorlin.sqlite";
        }
        if (kind == "closedFile") {
            {
                // Creates a valid store; the returned container is destroyed at the end of the
                // statement, which closes the file before its mode is changed. The caller may pass
                // no error string.
                ModelContainer::open(path, nullptr);
            }
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0), 0);
            gateMode = 0700;
        }
        // Has to be read before the folder is closed, as the path may be out of reach afterwards.
        const QByteArray before = fileDigest(path);
        QCOMPARE(::chmod(QFile::encodeName(gate).constData(), gateMode), 0);
        // Opens the folder again even when a check leaves the test early; otherwise the temporary
        // folder could not be removed. It is declared after dir and therefore runs before dir
        // cleans up.
        const auto reopen = qScopeGuard([&] { ::chmod(QFile::encodeName(gate).constData(), 0700); });

        QString error;
        {
            // Held for the open() call alone, and gone before the messages are checked and the
            // folder's mode is restored.
            FileSystemFaults::OwnerPermissionsOnly asAUser;
            QVERIFY(!ModelContainer::open(path, &error));
        }
        QVERIFY2(error.startsWith("cannot open the store at " + path + ": "), qPrintable(error));
        QVERIFY2(error.contains(says), qPrintable(error));
        QVERIFY2(error.contains(qt_error_string(EACCES)), qPrintable(error));
        // Only in the excepted case is the folder really absent. In the others the path exists or
        // cannot be seen, and saying otherwise would send the user after the wrong problem.
        if (kind != "readOnlyParent")
            QVERIFY2(!error.contains("does not exist"), qPrintable(error));
        ::chmod(QFile::encodeName(gate).constData(), 0700);
        // Needs the folder open again, which the line above sees to without waiting for the scope
        // guard. Where no file existed before, an equal digest means that none was created.
        QCOMPARE(fileDigest(path), before);
    }

    void defaultPathIsInTheApplicationSupportFolder()
    {
        const QString path = ModelContainer::defaultStorePath();
        QCOMPARE(path, AppPaths::applicationSupport() + "/Quorlin.sqlite");
        QVERIFY(QFileInfo(AppPaths::applicationSupport()).isDir());
        QString error;
        // Unlike the other tests, this one opens a store outside a temporary folder of its own;
        // AppPaths decides where the file ends up.
        auto container = ModelContainer::open(path, &error);
        QVERIFY2(container, qPrintable(error));
    }

private:
    // Lives as long as the test object and is never set back here, so the advances of one test
    // carry over into the next.
    ManualClock m_clock;
};

QTEST_GUILESS_MAIN(StoreTest)
#include "StoreTest.moc"
