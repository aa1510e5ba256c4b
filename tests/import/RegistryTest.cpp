#include <QtTest>
class X : public QObject {
    Q_OBJECT
};
QTEST_GUILESS_MAIN(X)
#include "RegistryTest.moc"
