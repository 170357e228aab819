#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace kiv::test_support {

/// A fake `curl` in a temporary directory that answers by URL (its last argument) from
/// fixtures the test registers, and logs every call's arguments, one call per line. A URL
/// without a fixture fails as curl does for an HTTP 404 under "-f" (exit code 22).
class FakeCurl {
 public:
  FakeCurl();

  /// The program to run in its place.
  std::string program() const;

  /// `url` answers `body` on standard output with exit code 0.
  void serve(std::string_view url, std::string_view body);
  /// `url` fails with `exit_code` after writing `error_output` to standard error.
  void fail(std::string_view url, int exit_code, std::string_view error_output);

  /// The arguments of each call so far (without the program), joined by blanks.
  std::vector<std::string> calls() const;
  /// The URL of each call so far, in order.
  std::vector<std::string> requested_urls() const;

 private:
  std::filesystem::path fixture(std::string_view url, std::string_view suffix) const;

  TempDir directory_;
};

}  // namespace kiv::test_support
