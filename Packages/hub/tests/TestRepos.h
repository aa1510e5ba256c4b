#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_hub/FakeHub.h"
#include "hub/DownloadProgress.h"
#include "hub/HubClient.h"

namespace hubtest {

// A fresh folder removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Deterministic bytes for a file of a test repository.
std::string bytes(int64_t size, uint32_t seed);
void writeFile(const std::filesystem::path& file, const std::string& content);
std::string readFile(const std::filesystem::path& file);
// Every file below `folder`, relative, sorted ("/"-separated), hidden ones included.
std::vector<std::string> listFiles(const std::filesystem::path& folder);

// A fake Hub over a folder of repositories plus a weights cache to download into.
class HubFixture {
public:
    HubFixture();
    ~HubFixture();

    std::filesystem::path repoFolder(const std::string& repoId) const;
    // A text model: config.json, tokenizer files, a large LFS weights file and a nested file.
    void addTextModel(const std::string& repoId, int64_t weightsBytes = 3 << 20);
    // An image model without config.json at the top.
    void addImageModel(const std::string& repoId);

    // The options of client(): the fake Hub, this cache, the token, retries without a wait.
    hub::HubClientOptions options(std::optional<std::string> token = std::string()) const;
    hub::HubClient client(std::optional<std::string> token = std::string()) const;
    // A client whose pacing clock jumps a second at every reading: every block is reported,
    // whatever the speed of the machine.
    hub::HubClient clientReportingEveryBlock() const;
    fakehub::FakeHub& server() { return *m_server; }
    const std::filesystem::path& cache() const { return m_cache; }

    // Resolve requests made so far, as decoded paths.
    std::vector<std::string> downloads() const;

private:
    TempDir m_dir;
    std::filesystem::path m_repos;
    std::filesystem::path m_cache;
    std::unique_ptr<fakehub::FakeHub> m_server;
};

} // namespace hubtest
