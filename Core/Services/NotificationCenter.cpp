/*
 * Relays each post() as a signal of one process-wide object, so senders and observers need not
 * know each other.
 */
#include "NotificationCenter.h"

NotificationCenter& NotificationCenter::shared()
{
    static NotificationCenter* center = new NotificationCenter; // lives for the process
    return *center;
}

void NotificationCenter::post(const QString& name, const QVariant& object, const QVariantMap& userInfo)
{
    emit posted(name, object, userInfo);
}
