// Shared set-up of the VM package's tests: a temporary folder, file helpers, short tunings.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "server/vm/fetch.hpp"

namespace zvt::vm::testutil {

inline std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // The high half goes first, so byte 0xaf gives "af" and 0x05 gives "05". Leading zeros stay,
    // and the text is 64 characters for any input.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A file that cannot be opened gives an empty string, the same as an empty file; check exists()
// where the difference matters.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// lstat looks at the link itself, so a symlink whose target is gone still counts as existing.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vmtest-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs this writable local string.
    dir = ::mkdtemp(tmpl.data());
    // The tuning is shared by the process. TearDown puts this copy back, or the short pause would
    // reach later tests.
    saved = fetchTuning();
    fetchTuning().pause = std::chrono::milliseconds(20);
  }
  void TearDown() override {
    fetchTuning() = saved;
    std::filesystem::remove_all(dir);
  }
  std::string path(const std::string& rel) const { return dir + "/" + rel; }

  std::string dir;
  FetchTuning saved;
};

}  // namespace zvt::vm::testutil
