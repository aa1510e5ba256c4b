/*
 * Gives each test its own folder under the system's temporary directory, deleted with the object,
 * and helpers that read and write whole files as bytes.
 */
#pragma once
// A fresh folder for one test, removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tiny_models::testing {

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "tiny-models-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    // The error_code overload does not throw on a failed removal, which in a destructor would end
    // the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened yields an empty string, not an error.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_all(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text can be read back at once.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tiny_models::testing
