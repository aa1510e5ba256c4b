/*
 * Checks which repository ids RepositoryFolder accepts and which folder it makes of them. Each row
 * goes through both isValidId and inside, which must agree: a valid id is appended to the root
 * unchanged, an invalid one gives no folder.
 */
#include "Core/Download/RepositoryFolder.h"

#include <QtTest>

class RepositoryFolderTest : public QObject {
    Q_OBJECT
private slots:
    void onlyOwnerSlashNameBecomesAFolder_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("valid");
        QTest::newRow("owner/name") << "mlx-community/Qwen3-4B-4bit" << true;
        QTest::newRow("every allowed sign") << "a.b_c-d/E.9_x-y" << true;
        // Dots are refused only when they are the whole part: "..name" passes here, while ".", as
        // owner, and ".." fail below.
        QTest::newRow("dots inside a part") << "owner/..name" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("no owner part") << "name" << false;
        QTest::newRow("empty name") << "owner/" << false;
        QTest::newRow("empty owner") << "/name" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("dot owner") << "./name" << false;
        QTest::newRow("dot-dot name") << "owner/.." << false;
        QTest::newRow("dot-dot owner") << "../name" << false;
        QTest::newRow("three parts") << "a/b/c" << false;
        QTest::newRow("backslash") << "owner\\name" << false;
        QTest::newRow("blank") << "owner/na me" << false;
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("owner/na\u00efve") << false;
        // Refused for the percent sign, which is not an allowed character; the leading dots alone
        // would pass.
        QTest::newRow("escaped slash") << "owner/..%2Fx" << false;
        // The explicit length keeps the NUL inside the string: 8 characters, the NUL and 2 more
        // make 11. Without it the text would end at "owner/na", which is a valid id.
        QTest::newRow("nul") << QString::fromLatin1("owner/na\0me", 11) << false;
    }
    void onlyOwnerSlashNameBecomesAFolder()
    {
        QFETCH(QString, id);
        QFETCH(bool, valid);
        QCOMPARE(RepositoryFolder::isValidId(id), valid);
        const auto folder = RepositoryFolder::inside(QStringLiteral("/cache"), id);
        QCOMPARE(folder.has_value(), valid);
        if (folder)
            QCOMPARE(*folder, QStringLiteral("/cache/") + id);
    }
};

QTEST_GUILESS_MAIN(RepositoryFolderTest)
#include "RepositoryFolderTest.moc"
