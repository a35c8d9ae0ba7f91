// A product root of a test's own: a fresh temporary folder named by ZENTU_ROOT for the lifetime of the
// object, removed with everything in it afterwards. Create it before starting threads: it sets the
// environment.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

class KR_TestRoot {
 public:
  KR_TestRoot() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentu-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    const char* old = getenv("ZENTU_ROOT");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("ZENTU_ROOT", root_.c_str(), 1);
  }
  ~KR_TestRoot() {
    if (had_old_) {
      setenv("ZENTU_ROOT", old_.c_str(), 1);
    } else {
      unsetenv("ZENTU_ROOT");
    }
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  KR_TestRoot(const KR_TestRoot&) = delete;
  KR_TestRoot& operator=(const KR_TestRoot&) = delete;

  const std::string& root() const { return root_; }
  // A path below the root: Path("config/audit.ini").
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes a file below the root (creating folders), byte for byte.
  void Write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Reads a file below the root; empty when missing.
  std::string Read(const std::string& rel) const { return ReadFile(Path(rel)); }

  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

 private:
  std::string root_;
  std::string old_;
  bool had_old_ = false;
};
