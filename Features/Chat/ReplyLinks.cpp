/*
 * Hands a clicked link to the desktop only after MarkdownDocument and QUrl both accept it.
 */
#include "ReplyLinks.h"

#include "MarkdownDocument.h"

#include <QDesktopServices>
#include <QUrl>

bool ReplyLinks::open(const QString& url)
{
    if (!MarkdownDocument::isOpenableLink(url))
        return false;
    const QUrl link(url);
    return link.isValid() && QDesktopServices::openUrl(link);
}
