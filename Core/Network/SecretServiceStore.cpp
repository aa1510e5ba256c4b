// glib's headers use names that Qt turns into keywords: include them first.
#include <libsecret/secret.h>

#include "SecretServiceStore.h"

#include <QByteArray>
#include <QThreadPool>

#include <future>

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

// libsecret's blocking calls share one D-Bus proxy among threads badly: every
// call of every store runs on this one thread, whichever thread asks.
template <class F> auto onSecretThread(F work) -> decltype(work())
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool; // lives for the process
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1); // always the same thread
        return p;
    }();
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    pool->start([&task] { task(); });
    return result.get();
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
    return onSecretThread([&]() -> std::unique_ptr<SecretServiceStore> {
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
    });
}

namespace {

// The user closed the keyring's prompt, or the keyring stayed locked.
bool isRefusal(const GError* error)
{
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
           g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
}

const QString dismissed = QStringLiteral("the keyring stayed locked: its prompt was dismissed");

} // namespace

void SecretServiceStore::refuse(const QString& reason)
{
    QMutexLocker lock(&m_mutex);
    if (!m_refusal)
        m_refusal = reason;
}

std::optional<QString> SecretServiceStore::refusal() const
{
    QMutexLocker lock(&m_mutex);
    return m_refusal;
}

std::optional<QString> SecretServiceStore::get(const QString& account)
{
    return onSecretThread([&]() -> std::optional<QString> {
        const QByteArray service = m_service.toUtf8();
        const QByteArray name = account.toUtf8();
        GError* error = nullptr;
        SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (!secrets) {
            refuse(takeError(error));
            return std::nullopt;
        }
        GHashTable* attributes = secret_attributes_build(schema(), "service", service.constData(), "account",
                                                         name.constData(), nullptr);
        // Searching by hand, not by the one-call lookup: that one reads an item the
        // user would not unlock as a missing item, and the caller would then make
        // a new device id and prompt again to store it.
        GList* items = secret_service_search_sync(
            secrets, schema(), attributes,
            SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
        g_hash_table_unref(attributes);
        g_object_unref(secrets);
        if (error) {
            refuse(takeError(error));
            return std::nullopt;
        }
        std::optional<QString> out;
        if (items) {
            auto* item = static_cast<SecretItem*>(items->data);
            if (secret_item_get_locked(item)) {
                refuse(dismissed);
            } else if (SecretValue* value = secret_item_get_secret(item)) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                if (g_utf8_validate(bytes, gssize(length), nullptr))
                    out = QString::fromUtf8(bytes, qsizetype(length));
                secret_value_unref(value);
            }
        }
        g_list_free_full(items, g_object_unref);
        return out;
    });
}

std::optional<QString> SecretServiceStore::set(const QString& account, const QString& value)
{
    return onSecretThread([&]() -> std::optional<QString> {
        const QByteArray service = m_service.toUtf8();
        const QByteArray name = account.toUtf8();
        const QByteArray secret = value.toUtf8();
        const QByteArray label = (m_service + u' ' + account).toUtf8();
        // Storing with the same attributes replaces the item in place, so a failed
        // store leaves the earlier value as it was.
        GError* error = nullptr;
        const gboolean ok = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, label.constData(), secret.constData(), nullptr, &error,
            "service", service.constData(), "account", name.constData(), nullptr);
        if (ok)
            return std::nullopt;
        // No error with no item: the unlock or create prompt was dismissed.
        if (!error || isRefusal(error))
            refuse(error ? QString::fromUtf8(error->message) : dismissed);
        // The caller logs the status code alone, as the other platforms do.
        const int code = error ? error->code : -1;
        takeError(error);
        return QString::number(code);
    });
}

void SecretServiceStore::remove(const QString& account)
{
    return onSecretThread([&] {
        const QByteArray service = m_service.toUtf8();
        const QByteArray name = account.toUtf8();
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", service.constData(), "account",
                                   name.constData(), nullptr);
        if (isRefusal(error))
            refuse(QString::fromUtf8(error->message));
        takeError(error);
    });
}
