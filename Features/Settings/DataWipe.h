#pragma once

#include <QString>

#include <optional>

class ModelContext;

// Delete all data: everything the user made or downloaded goes, the settings stay.
namespace DataWipe {

// Stops what would write the user's data again while it goes: a reply or image in
// progress, the catalog and image-model downloads, and the memory agent's buffer and queued jobs
// (they hold the user's texts).
void stopRunningWork();

// Every conversation, message and memory, in one transaction; the error when
// nothing was deleted.
std::optional<QString> wipeStore(ModelContext* context);

// Every downloaded catalog, image and imported model, through the services that own them;
// their folders are removed on the folder disposal thread.
void deleteModels();

// The steps in order, with their log lines. Stops before the models when the store
// could not be wiped, so nothing is half gone; returns that error.
std::optional<QString> run(ModelContext* context);

} // namespace DataWipe
