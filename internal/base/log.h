// The process log: one line per entry on standard error, without a time stamp, each with the
// prefix of the part that writes it ("[stack] ", "[docker] ", "[updater] ").
#pragma once

#include <fmt/core.h>

#include <ostream>
#include <string>
#include <string_view>

namespace zarnu::base {

class Logger {
 public:
  explicit Logger(std::string prefix) : prefix_(std::move(prefix)) {}

  // Writes prefix + line + "\n" as one write.
  void Print(std::string_view line) const;

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

// Sends every logger's lines to out instead of standard error (nullptr restores it). For tests.
void SetLogOutput(std::ostream* out);

}  // namespace zarnu::base
