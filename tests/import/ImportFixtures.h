#pragma once
// A fake Hub over a folder of generated repositories, and a recorder of the import's states.

#include "Core/AI/CustomModelManager.h"

#include "fake_hub/FakeHub.h"
#include "tiny_models/TinyModel.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace ImportFixtures {

namespace fs = std::filesystem;

// Runs the event loop until `done` holds; false after 30 s (a hang guard only).
inline bool waitFor(const std::function<bool()>& done)
{
    QDeadlineTimer deadline(30000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

inline void writeFile(const fs::path& file, const std::string& content)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// A tiny text model of the runtime's qwen3 family, as the Hub would hold it.
inline void writeTinyRepo(const fs::path& folder, uint64_t seed = 3)
{
    tiny_models::ModelOptions options;
    options.seed = seed;
    tiny_models::write_tiny_model(options, folder);
}

// An image model's repository in the layout of a diffusion pipeline: a top-level index and
// unet and vae folders, with weights of `weightBytes` bytes.
inline void writeImageRepo(const fs::path& folder, size_t weightBytes)
{
    std::string weights(weightBytes, '\0');
    for (size_t i = 0; i < weights.size(); ++i)
        weights[i] = char((i * 131 + 7) % 251);
    writeFile(folder / "model_index.json", R"({"_class_name": "StableDiffusionPipeline"})");
    writeFile(folder / "unet" / "config.json", R"({"sample_size": 64})");
    writeFile(folder / "unet" / "diffusion_pytorch_model.safetensors", weights);
    writeFile(folder / "vae" / "config.json", R"({"latent_channels": 4})");
    writeFile(folder / "vae" / "diffusion_pytorch_model.safetensors", weights.substr(0, weightBytes / 4));
}

class Hub {
public:
    Hub()
    {
        m_root = fs::path(m_dir.path().toStdString());
        m_hub = std::make_unique<fakehub::FakeHub>(m_root);
        m_hub->start();
        qputenv("HF_ENDPOINT", QByteArray::fromStdString(m_hub->baseUrl()));
    }
    fakehub::FakeHub& fake() { return *m_hub; }
    QString baseUrl() const { return QString::fromStdString(m_hub->baseUrl()); }
    fs::path repo(const std::string& id) const { return m_root / id; }

private:
    QTemporaryDir m_dir;
    fs::path m_root;
    std::unique_ptr<fakehub::FakeHub> m_hub;
};

// Every importState the manager takes, in order.
class StateRecorder : public QObject {
public:
    explicit StateRecorder(CustomModelManager& manager) : m_manager(manager)
    {
        connect(&manager, &CustomModelManager::importStateChanged, this,
                [this] { states.append(m_manager.importState()); });
    }
    QList<CustomModelImportState> states;

    bool waitForKind(CustomModelImportState::Kind kind)
    {
        return waitFor([&] { return m_manager.importState().kind == kind; });
    }

private:
    CustomModelManager& m_manager;
};

} // namespace ImportFixtures
