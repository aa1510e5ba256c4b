/*
 * Gives the hub tests their surroundings: temporary folders, repeatable file contents, and a
 * fixture that serves a folder of repositories through a fake hub. Tests fill the repositories
 * with the add methods or by writing files, then get clients whose endpoint is that server and
 * whose cache lies in the same temporary folder. The server's request log is the source for what
 * was downloaded.
 */
#include "TestRepos.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace hubtest {

TempDir::TempDir()
{
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, which afterwards
    // holds the real name.
    std::string pattern = (fs::temp_directory_path() / "hub-test.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

std::string bytes(int64_t size, uint32_t seed)
{
    std::string out(static_cast<size_t>(size), '\0');
    // A xorshift state of zero would stay zero for ever; the added 1 lets seed 0 start from 1. The
    // product wraps at 32 bits, which is well defined for unsigned values.
    uint32_t state = seed * 2654435761u + 1;
    for (auto& c : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xff);
    }
    return out;
}

void writeFile(const fs::path& file, const std::string& content)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const fs::path& file)
{
    // A file that cannot be opened reads as an empty string, so a comparison with "" does not
    // prove that it exists.
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> listFiles(const fs::path& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(folder, ec))
        return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_directory())
            out.push_back(fs::relative(entry.path(), folder).generic_string());
    }
    // Directory iteration has no fixed order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

// The temporary folder is declared first in the class, so its path is ready here and it is removed
// after the server is gone.
HubFixture::HubFixture() : m_repos(m_dir.path() / "repos"), m_cache(m_dir.path() / "cache")
{
    fs::create_directories(m_repos);
    m_server = std::make_unique<fakehub::FakeHub>(m_repos);
    m_server->start();
}

HubFixture::~HubFixture()
{
    // Also runs when a test has already stopped the server, so stop() must bear a second call.
    m_server->stop();
}

fs::path HubFixture::repoFolder(const std::string& repoId) const
{
    return m_repos / repoId;
}

void HubFixture::addTextModel(const std::string& repoId, int64_t weightsBytes)
{
    const fs::path folder = repoFolder(repoId);
    writeFile(folder / "config.json", R"({"model_type": "qwen3", "hidden_size": 64})");
    writeFile(folder / "tokenizer.json", R"({"model": {"type": "BPE"}})");
    writeFile(folder / "tokenizer_config.json", R"({"eos_token": "<|im_end|>"})");
    writeFile(folder / "model.safetensors", bytes(weightsBytes, 1));
    writeFile(folder / "README.md", "# tiny\n");
    writeFile(folder / "extra" / "notes.txt", "nested\n");
}

void HubFixture::addImageModel(const std::string& repoId)
{
    const fs::path folder = repoFolder(repoId);
    writeFile(folder / "unet" / "config.json", R"({"sample_size": 64})");
    writeFile(folder / "unet" / "diffusion_pytorch_model.safetensors", bytes(200000, 2));
    writeFile(folder / "vae" / "config.json", R"({"latent_channels": 4})");
    writeFile(folder / "model_index.json", R"({"_class_name": "StableDiffusionPipeline"})");
}

hub::HubClientOptions HubFixture::options(std::optional<std::string> token) const
{
    hub::HubClientOptions options;
    options.downloadBase = m_cache;
    options.endpoint = m_server->baseUrl();
    options.token = std::move(token);
    options.retryBackoff = std::chrono::milliseconds(1);
    return options;
}

hub::HubClient HubFixture::client(std::optional<std::string> token) const
{
    return hub::HubClient(options(std::move(token)));
}

hub::HubClient HubFixture::clientReportingEveryBlock() const
{
    hub::HubClientOptions options = this->options();
    // Shared, so that copies of the clock function go on advancing one and the same time.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    options.clock = [now] { return *now += std::chrono::seconds(1); };
    return hub::HubClient(options);
}

std::vector<std::string> HubFixture::downloads() const
{
    std::vector<std::string> out;
    for (const auto& request : m_server->requests()) {
        const auto at = request.path.find("/resolve/");
        if (at == std::string::npos)
            continue;
        // Skips the nine characters of "/resolve/" and then the revision up to the next slash.
        // "/org/tiny/resolve/main/vae/config.json" gives "vae/config.json"; a revision must not
        // contain a slash itself.
        const auto file = request.path.find('/', at + 9);
        out.push_back(request.path.substr(file + 1));
    }
    return out;
}

} // namespace hubtest
