/*
 * Answers curl calls from fixture files in a temporary directory. `serve` and `fail` write files
 * that the script looks up at each call, so answers can be changed between calls without rewriting
 * the script. The script logs a call before it looks for a fixture, so failed requests appear in
 * the logs too.
 */
#include "support/fake_curl.h"

#include "crypto/sha256.h"
#include "util/text.h"

namespace kiv::test_support {

// The script hashes the URL with `printf '%s'`, without a line feed, since an added one would
// change the hash and miss the name `fixture` builds.
FakeCurl::FakeCurl() {
  std::filesystem::create_directories(directory_ / "fixtures");
  // Fixtures are named by the SHA-256 of their URL, so any URL text maps to a plain file name.
  write_text(directory_ / "curl",
             "#!/bin/bash\n"
             "dir='" +
                 directory_.path().string() +
                 "'\n"
                 "printf '%s\\n' \"$*\" >> \"$dir/calls\"\n"
                 "printf '%s\\n' \"${@: -1}\" >> \"$dir/urls\"\n"
                 "key=$(printf '%s' \"${@: -1}\" | sha256sum | cut -c1-64)\n"
                 "fixture=\"$dir/fixtures/$key\"\n"
                 "if [[ -f $fixture.exit ]]; then cat \"$fixture.stderr\" >&2; exit \"$(cat \"$fixture.exit\")\"; fi\n"
                 "if [[ -f $fixture.body ]]; then cat \"$fixture.body\"; exit 0; fi\n"
                 "echo 'curl: (22) The requested URL returned error: 404' >&2\n"
                 "exit 22\n",
             0755);
}

std::string FakeCurl::program() const { return (directory_ / "curl").string(); }

std::filesystem::path FakeCurl::fixture(std::string_view url, std::string_view suffix) const {
  return directory_ / ("fixtures/" + sha256_hex(url) + std::string(suffix));
}

// The script tests ".exit" before ".body", so an earlier failure must be removed for the body to
// be served. A leftover ".stderr" is read only beside an ".exit".
void FakeCurl::serve(std::string_view url, std::string_view body) {
  std::filesystem::remove(fixture(url, ".exit"));
  write_text(fixture(url, ".body"), std::string(body));
}

// An earlier body may stay in place, because the ".exit" file takes precedence over it.
void FakeCurl::fail(std::string_view url, int exit_code, std::string_view error_output) {
  write_text(fixture(url, ".exit"), std::to_string(exit_code));
  write_text(fixture(url, ".stderr"), std::string(error_output));
}

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::string text = read_text(file);
  // `text` is a named local so that it outlives the views, and each line is copied out before it
  // goes.
  for (std::string_view line : split_lines(text)) lines.emplace_back(line);
  return lines;
}

}  // namespace

std::vector<std::string> FakeCurl::calls() const { return lines_of(directory_ / "calls"); }

std::vector<std::string> FakeCurl::requested_urls() const { return lines_of(directory_ / "urls"); }

}  // namespace kiv::test_support
