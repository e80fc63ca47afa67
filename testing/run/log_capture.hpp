// The process log taken into a temporary file for the life of the object, so a test can read
// what the code under test logged.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/file.hpp"
#include "base/log.hpp"

namespace zvt::testing {

class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/zvt-test-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    base::set_log_fd(fd_);
  }
  ~LogCapture() {
    base::set_log_fd(2);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return base::read_file(path_).value_or(""); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace zvt::testing
