#pragma once

#include <QString>
#include <QVariant>

// What a fetch asks for: at most one equality filter on one attribute and at
// most one sort attribute. Attribute names are the records' property names;
// values are given as the properties hold them (QUuid, QDateTime, the enums,
// a Conversation* for a message's conversation; an invalid QVariant matches an
// absent value). Equal sort keys keep insertion order.
struct FetchDescriptor {
    QString filterAttribute;
    QVariant filterValue;
    QString sortAttribute;
    Qt::SortOrder sortOrder = Qt::AscendingOrder;

    static FetchDescriptor where(const QString& attribute, const QVariant& value)
    {
        FetchDescriptor d;
        d.filterAttribute = attribute;
        d.filterValue = value;
        return d;
    }
    static FetchDescriptor sortedBy(const QString& attribute, Qt::SortOrder order = Qt::AscendingOrder)
    {
        FetchDescriptor d;
        d.sortAttribute = attribute;
        d.sortOrder = order;
        return d;
    }
    FetchDescriptor& sorted(const QString& attribute, Qt::SortOrder order = Qt::AscendingOrder)
    {
        sortAttribute = attribute;
        sortOrder = order;
        return *this;
    }
};
