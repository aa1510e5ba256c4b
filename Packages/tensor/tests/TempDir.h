/*
 * mkdtemp creates the directory on construction, and destruction deletes it with everything
 * inside.
 */
#pragma once
// A fresh temporary folder for one test, removed afterwards.

#include <filesystem>
#include <string>

#include <unistd.h>

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tensor-test-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl's own buffer; on failure path_ stays empty and the
    // destructor removes nothing.
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
