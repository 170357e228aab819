#pragma once

// An environment variable of the test's process set for one scope, for code that reads the
// environment itself (the home directory, the configuration directory).

#include <cstdlib>
#include <optional>
#include <string>

namespace kiv::test_support {

/// Sets an environment variable of this process for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace kiv::test_support
