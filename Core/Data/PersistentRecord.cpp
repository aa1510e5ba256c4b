/*
 * Ties attribute writes to the owning context and hands out insertion sequences from one
 * process-wide counter.
 */
#include "PersistentRecord.h"

#include "ModelContext.h"

#include <atomic>

namespace {
std::atomic<qint64> g_lastSequence{0};
}

void PersistentRecord::didChange()
{
    if (m_context && !m_deleted)
        m_context->markChanged(this);
}

qint64 PersistentRecord::takeSequence()
{
    return ++g_lastSequence;
}

void PersistentRecord::reserveSequencesThrough(qint64 sequence)
{
    qint64 current = g_lastSequence.load();
    // A failed exchange reloads current, so the counter never moves down.
    while (current < sequence && !g_lastSequence.compare_exchange_weak(current, sequence)) {
    }
}
