// Helpers shared by the unit tests: temporary directories, files, scoped
// environment variables and a captured log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "utils/log.h"

namespace vopa::testing {

// Owns a fresh directory under /tmp and removes it with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vopa-unit-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  // The temporary stream is flushed and closed at the end of this statement. The chmod after it
  // sets the exact mode, which the umask would otherwise trim: under 022, 0775 would become 0755.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets a variable, or unsets it when given nullopt, and puts the earlier state back on
// destruction. A variable that was not set before is unset again rather than left empty.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied before the change, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fake outside program: a shell script placed in `dir`.
inline void FakeProgram(const std::string& dir, const std::string& name, const std::string& body) {
  WriteFile(dir + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

// Captures the log at trace level while it lives; afterwards the log goes to
// `after` (nullptr keeps it quiet).
class LogCapture {
 public:
  explicit LogCapture(std::FILE* after = stderr) : file_(std::tmpfile()), after_(after) {
    old_ = utils::LogLevel();
    utils::SetLogLevel(utils::Level::Trace);
    utils::SetLogOutput(file_);
  }
  ~LogCapture() {
    // The log is pointed elsewhere before the file is closed, so no later line is written to a
    // closed stream.
    utils::SetLogOutput(after_);
    utils::SetLogLevel(old_);
    if (file_) std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Reads from the start up to end of file, which leaves the position at the end, so lines logged
  // afterwards are appended and a later call returns them too.
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* file_;
  std::FILE* after_;
  utils::Level old_;
};

}  // namespace vopa::testing
