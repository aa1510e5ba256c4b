#pragma once

#include "Core/Data/ModelContainer.h"
#include "Core/Data/ModelContext.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <QtTest>

#include <memory>

// A store in a temporary folder, plus a second, independent connection to
// look at what really reached the file.
class StoreFixture {
public:
    StoreFixture() : m_path(m_dir.filePath(QStringLiteral("store.sqlite"))) { reopen(); }

    ModelContext* context() { return m_container->mainContext(); }
    QString path() const { return m_path; }
    QString folder() const { return m_dir.path(); }

    // Closes the store (saving what is pending) and opens it again.
    void reopen()
    {
        m_container.reset();
        QString error;
        m_container = ModelContainer::open(m_path, &error);
        QVERIFY2(m_container, qPrintable(error));
        m_container->mainContext()->setAutosaveEnabled(false);
    }
    void close() { m_container.reset(); }

    // Runs `sql` on a connection of its own and returns the first column of every row.
    static QVariantList rawColumn(const QString& path, const QString& sql, const QVariantList& bind = {})
    {
        QVariantList values;
        const QString name = QStringLiteral("raw-%1").arg(++s_rawConnections);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path);
            if (db.open()) {
                QSqlQuery query(db);
                query.prepare(sql);
                for (const QVariant& value : bind)
                    query.addBindValue(value);
                if (query.exec()) {
                    while (query.next())
                        values << query.value(0);
                } else {
                    values << QStringLiteral("error: ") + query.lastError().text();
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return values;
    }
    QVariantList raw(const QString& sql, const QVariantList& bind = {}) const
    {
        return rawColumn(m_path, sql, bind);
    }
    qint64 rawCount(const QString& sql, const QVariantList& bind = {}) const
    {
        const QVariantList values = raw(sql, bind);
        return values.isEmpty() ? -1 : values.first().toLongLong();
    }

private:
    static inline int s_rawConnections = 0;
    QTemporaryDir m_dir;
    QString m_path;
    std::unique_ptr<ModelContainer> m_container;
};
