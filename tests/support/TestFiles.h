// Small fixtures for tests: private folders, whole-file reads and writes,
// and data areas built from segment lengths.
#ifndef PRAXLOAD_TESTS_TESTFILES_H
#define PRAXLOAD_TESTS_TESTFILES_H

#include <stdlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace testfiles {

// The variable that names the folder of the save's temporary file:
// GetTempPathW reads TMP first.
#ifdef _WIN32
constexpr char kTempVariable[] = "TMP";
#else
constexpr char kTempVariable[] = "TMPDIR";
#endif

// Sets an environment variable, or removes it for a null value.
inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) setenv(name, value, 1);
  else unsetenv(name);
#endif
}

// A fresh folder under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: try random names until one is new.
    std::random_device random;
    for (int attempt = 0; path_.empty(); ++attempt) {
      if (attempt == 100) throw std::runtime_error("cannot make a test folder");
      std::filesystem::path candidate =
          std::filesystem::temp_directory_path() / ("praxload-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) path_ = candidate.string();
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "praxload-test-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points $TMPDIR (TMP on Windows) at a folder for the life of the object,
// so that a test's saves use a temporary file of their own.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& dir) {
    const char* old = getenv(kTempVariable);
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    SetEnv(kTempVariable, dir.c_str());
  }
  ~ScopedTmpdir() { SetEnv(kTempVariable, hadOld_ ? old_.c_str() : nullptr); }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The names in folder dir.
inline std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Bytes of one segment: lead byte, big-endian length, four further head
// bytes, then the body (length plus one byte per chunk of 1024), filled
// with a pattern that differs per segment so misplaced bytes show.
inline std::string Segment(uint32_t length, uint8_t lead = 0xA5, uint8_t seed = 1) {
  std::string s;
  s.push_back(static_cast<char>(lead));
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((length >> shift) & 0xFF));
  s += std::string("\x11\x22\x33\x44", 4);
  uint32_t chunks = length == 0 ? 1 : (length + 1023) / 1024;
  uint64_t body = static_cast<uint64_t>(length) + chunks;
  for (uint64_t i = 0; i < body; ++i) s.push_back(static_cast<char>((i * 31 + seed * 7) & 0xFF));
  return s;
}

inline std::string FinalSegment(uint8_t lead = 0x5A) { return Segment(0, lead, 0); }

// A data area of segments with the given lengths, closed by a final segment.
inline std::string DataArea(const std::vector<uint32_t>& lengths) {
  std::string s;
  uint8_t seed = 1;
  for (uint32_t length : lengths) s += Segment(length, 0xA5, seed++);
  return s + FinalSegment();
}

}  // namespace testfiles

#endif
