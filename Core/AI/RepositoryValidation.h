#pragma once

#include "Core/AI/CustomModel.h"
#include "Core/AI/CustomModelError.h"
#include "Core/AI/CustomModelInfo.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <variant>

namespace hub {
class CancelToken;
}

// The Hub's answers about one repository, read into a CustomModelInfo. Runs on a worker:
// every call here blocks on the network.
namespace RepositoryValidation {

// The architectures the import accepts: a "model_type" containing one of them passes.
const QStringList& supportedArchitectures();
bool isArchitectureSupported(const QString& modelType);

CustomModel::ModelType detectModelType(const QJsonObject& info, const QStringList& files);

// The file entries of a tree listing answer. Entries without a string path or an integer
// size, and folders, are skipped; a negative size, sizes whose total overflows, a bad LFS
// digest and a path that could lead outside the model's folder (or comes twice) refuse the
// whole listing with a validationFailed error naming the entry.
std::variant<QList<RepositoryFile>, CustomModelError> readListing(const QByteArray& body);

// The three requests (model info, listing of main, its config.json) to the Hub at `hubBase`
// for `modelId` (already checked to be owner/name).
std::variant<CustomModelInfo, CustomModelError> fetchModelInfo(const QString& hubBase, const QString& modelId,
                                                               const hub::CancelToken* cancel);

} // namespace RepositoryValidation
