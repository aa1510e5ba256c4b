#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The icon table as the views reach it: `Symbols.glyph("trash")` in QML.
class Symbols : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)

public:
    using QObject::QObject;
    QString fontFamily() const;
    // The glyph for a symbol name; empty for a name the table lacks.
    Q_INVOKABLE QString glyph(const QString& symbolName) const;
};
