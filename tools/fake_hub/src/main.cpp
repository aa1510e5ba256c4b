// fake-hub: serves a folder of repositories the way the model Hub does, on a free loopback port.
// Prints the port on its first line, then serves until standard input closes.
//   fake-hub <folder> [--script FILE] [--lfs-threshold BYTES] [--no-lfs-redirect]
// FILE holds {"<owner>/<name>": {<RepoScript members>}, ...}.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_hub/FakeHub.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: fake-hub <folder> [--script FILE] [--lfs-threshold BYTES] [--no-lfs-redirect]\n";
        return 2;
    }
    try {
        fakehub::FakeHub hub(argv[1]);
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--script" && i + 1 < argc) {
                std::ifstream in(argv[++i]);
                const auto scripts = nlohmann::json::parse(in);
                for (const auto& [repo, script] : scripts.items()) {
                    hub.setScript(repo, fakehub::RepoScript::fromJson(script));
                }
            } else if (arg == "--lfs-threshold" && i + 1 < argc) {
                hub.setLfsThreshold(std::atoll(argv[++i]));
            } else if (arg == "--no-lfs-redirect") {
                hub.setRedirectLfs(false);
            } else {
                std::cerr << "fake-hub: unknown argument " << arg << "\n";
                return 2;
            }
        }
        hub.start();
        std::cout << hub.port() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        hub.stop();
    } catch (const std::exception& error) {
        std::cerr << "fake-hub: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
