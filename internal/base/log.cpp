/*
 * Builds each entry in full, then writes it under one process-wide mutex, to the stream that was
 * set or else to file descriptor 2.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <mutex>

namespace zarnu::base {

namespace {

// Never freed, so that logging during static destruction still finds a live mutex.
std::mutex& logMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::ostream* logOutput = nullptr;

}  // namespace

// Keeps the bare pointer: out must live until it is replaced.
void SetLogOutput(std::ostream* out) {
  std::lock_guard lock(logMutex());
  logOutput = out;
}

void Logger::Print(std::string_view line) const {
  std::string text = prefix_;
  text += line;
  text += '\n';
  std::lock_guard lock(logMutex());
  if (logOutput != nullptr) {
    *logOutput << text;
    logOutput->flush();
    return;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace zarnu::base
