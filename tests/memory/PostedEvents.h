#pragma once

#include <QCoreApplication>

// Delivers the events already posted and those they post in turn (queued
// calls of the job queue), without waiting for anything else.
inline void runPostedEvents()
{
    for (int round = 0; round < 8; ++round)
        QCoreApplication::sendPostedEvents();
}
