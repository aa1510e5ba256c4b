// glib's headers use names that Qt turns into keywords: include them first.
#include <libsecret/secret.h>

#include "SecretServiceStore.h"

#include <QByteArray>

namespace {

const SecretSchema* schema()
{
    static const SecretSchema s = {"com.quorlin.keychain",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

QString takeError(GError* error)
{
    if (!error)
        return {};
    const QString text = QStringLiteral("%1 (%2)").arg(QString::fromUtf8(error->message)).arg(error->code);
    g_error_free(error);
    return text;
}

} // namespace

std::unique_ptr<SecretServiceStore> SecretServiceStore::connect(const QString& service, QString* whyNot)
{
    // One lookup of an item nobody writes tells whether a service answers.
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", "com.quorlin.probe",
                                               "account", "probe", nullptr);
    if (found)
        secret_password_free(found);
    if (error) {
        const QString reason = takeError(error);
        if (whyNot)
            *whyNot = reason;
        return nullptr;
    }
    return std::unique_ptr<SecretServiceStore>(new SecretServiceStore(service));
}

std::optional<QString> SecretServiceStore::get(const QString& account)
{
    const QByteArray service = m_service.toUtf8();
    const QByteArray name = account.toUtf8();
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.constData(),
                                               "account", name.constData(), nullptr);
    takeError(error);
    if (!found)
        return std::nullopt;
    std::optional<QString> out;
    if (g_utf8_validate(found, -1, nullptr))
        out = QString::fromUtf8(found);
    secret_password_free(found);
    return out;
}

std::optional<QString> SecretServiceStore::set(const QString& account, const QString& value)
{
    const QByteArray service = m_service.toUtf8();
    const QByteArray name = account.toUtf8();
    const QByteArray secret = value.toUtf8();
    const QByteArray label = (m_service + u' ' + account).toUtf8();
    // Storing with the same attributes replaces the item in place, so a failed
    // store leaves the earlier value as it was.
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                                   secret.constData(), nullptr, &error, "service",
                                                   service.constData(), "account", name.constData(), nullptr);
    // The caller logs the status code alone, as the other platforms do.
    const int code = error ? error->code : -1;
    takeError(error);
    if (ok)
        return std::nullopt;
    return QString::number(code);
}

void SecretServiceStore::remove(const QString& account)
{
    const QByteArray service = m_service.toUtf8();
    const QByteArray name = account.toUtf8();
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.constData(), "account",
                               name.constData(), nullptr);
    takeError(error);
}
