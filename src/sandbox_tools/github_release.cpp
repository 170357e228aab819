/*
 * Builds requests for GitHub release data, runs each as one curl child process and turns the
 * answers into release records or a GitHubReleaseError. A request goes from
 * fetch_github_release_data through github_request_url to fetch_with_curl, which hands back the
 * raw body; the caller then passes a list page to read_release_page or a single release to
 * read_release. Nothing is kept between calls, so walking the pages and choosing a release are
 * left to the caller. Failing to get a body gives a Fetch error, while a body that does not decode
 * gives a Parse error.
 */
#include "sandbox_tools/github_release.h"

#include <fmt/format.h>

#include "process/child_process.h"
#include "sandbox_tools/github_release_json.h"
#include "sandbox_tools/release_check.h"
#include "url/url.h"
#include "util/text.h"

namespace kiv {

namespace {

/// Release list pages are not capped by curl; this bound only keeps a runaway answer from
/// filling memory.
constexpr std::size_t MAX_API_RESPONSE_BYTES = 64 * 1024 * 1024;
/// curl's error output is only quoted in a message.
constexpr std::size_t MAX_CURL_ERROR_BYTES = 64 * 1024;

std::unexpected<GitHubReleaseError> fetch_error(std::string_view repository, std::string message) {
  return std::unexpected(GitHubReleaseError{GitHubReleaseError::Fetch{std::string(repository), std::move(message)}});
}

// Returns std::unexpected instead of a complete std::expected, so that both readers can return it
// although their success types differ.
std::unexpected<GitHubReleaseError> parse_error(std::string_view repository, const json::ReadError& error) {
  return std::unexpected(GitHubReleaseError{GitHubReleaseError::Parse{std::string(repository), error.display()}});
}

// Merges one lambda per variant alternative into a single callable for std::visit. The visits
// below have no catch-all, so an alternative added to either variant does not compile until it
// gets its own lambda.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string GitHubReleaseError::display() const {
  return std::visit(
      Overloaded{
          [](const InvalidSource& e) { return fmt::format("invalid GitHub release source: {}", e.message); },
          [](const Fetch& e) {
            return fmt::format("{}: could not fetch GitHub release data: {}", e.repository, e.message);
          },
          [](const Parse& e) {
            return fmt::format("{}: could not parse GitHub release data: {}", e.repository, e.message);
          },
          [](const NoCompatibleRelease& e) {
            std::string text = fmt::format("{}: no compatible stable release published at least {} minutes ago",
                                           e.repository, e.minutes);
            // With two rejected releases the text ends like "; rejected v2.0.0 (reason); v1.9.0
            // (reason)"; with none the clause is left out.
            if (!e.rejected.empty()) text += fmt::format("; rejected {}", fmt::join(e.rejected, "; "));
            return text;
          },
          [](const RequestedReleaseIncompatible& e) {
            return fmt::format("{}: requested release {} is incompatible: {}", e.repository, e.release, e.message);
          },
      },
      kind);
}

std::string github_request_url(std::string_view repository, const GitHubRequest& request) {
  return std::visit(
      Overloaded{
          [&](const GitHubRequest::ReleasesPage& page) {
            // The repository goes in unencoded here, which relies on the narrow character set that
            // source validation enforces.
            return fmt::format("{}/repos/{}/releases?per_page={}&page={}", GITHUB_API_BASE, repository,
                               RELEASES_PER_PAGE, page.page);
          },
          [&](const GitHubRequest::ReleaseByTag& release) {
            // Owner and name are split first and encoded separately, so the slash between them
            // stays a path separator.
            std::size_t slash = repository.find('/');
            std::string_view owner = repository.substr(0, slash);
            // Without a slash the name must be set to empty explicitly: npos + 1 wraps to 0, and
            // substr(0) would repeat the owner as the name.
            std::string_view name = slash == std::string_view::npos ? std::string_view() : repository.substr(slash + 1);
            return fmt::format("{}/repos/{}/{}/releases/tags/{}", GITHUB_API_BASE, percent_encode_path_segment(owner),
                               percent_encode_path_segment(name), percent_encode_path_segment(release.tag));
          },
          [](const GitHubRequest::Asset& asset) { return asset.url; },
      },
      request.kind);
}

std::vector<std::string> curl_fetch_arguments(std::string_view url, bool capped) {
  // -L follows redirects, so --proto-redir must repeat the HTTPS restriction for them. -f turns an
  // HTTP error status into a failed exit, which keeps an error page from reaching the JSON readers
  // as a body. -sS drops the progress meter but keeps error messages for fetch_with_curl to quote.
  // The 30 seconds bound a single transfer, and --retry 2 allows up to three of them.
  std::vector<std::string> arguments = {"--proto", "=https", "--proto-redir", "=https", "--tlsv1.2", "-fsSL",
                                        "--connect-timeout", "10", "--max-time", "30", "--retry", "2", "--retry-delay",
                                        "1", "-H", "Accept: application/vnd.github+json", "-H", "User-Agent: kiv",
                                        // Asset URLs come from release data: brackets and braces
                                        // in them must not expand into several requests.
                                        "--globoff"};
  if (capped) {
    arguments.push_back("--max-filesize");
    arguments.push_back(std::to_string(RELEASE_ASSET_SIZE_CAP));
  }
  arguments.emplace_back(url);
  return arguments;
}

std::expected<std::string, GitHubReleaseError> fetch_with_curl(const GitHubReleaseHost& host,
                                                               std::string_view repository, std::string_view url,
                                                               bool capped) {
  std::vector<std::string> argv = curl_fetch_arguments(url, capped);
  argv.insert(argv.begin(), host.curl_program);
  CaptureOptions options;
  // One byte more than allowed tells an answer at the bound from one beyond it.
  std::size_t bound = capped ? RELEASE_ASSET_SIZE_CAP : MAX_API_RESPONSE_BYTES;
  options.max_output_bytes = bound + 1;
  auto ran = run_captured(argv, options);
  if (!ran) return fetch_error(repository, ran.error().display());
  // Tested before the size, so a failed transfer is reported with curl's status and error text.
  if (!ran->status.success()) {
    std::string message = "curl exited with " + ran->status.display();
    std::string_view error_text = ran->stderr_text;
    // The cut may fall inside a multi-byte character, so it comes before the UTF-8 conversion,
    // which then deals with the broken end.
    if (error_text.size() > MAX_CURL_ERROR_BYTES) error_text = error_text.substr(0, MAX_CURL_ERROR_BYTES);
    std::string detail = to_utf8_lossy(error_text);
    std::string_view trimmed = trim_unicode_whitespace(detail);
    if (!trimmed.empty()) message += fmt::format(" ({})", trimmed);
    return fetch_error(repository, std::move(message));
  }
  // For an asset, 1048576 bytes pass and 1048577 are refused. A body that was cut off must not be
  // returned, since callers would take it for the complete answer.
  if (ran->stdout_truncated || ran->stdout_text.size() > bound) {
    return fetch_error(repository, fmt::format("response larger than {} bytes", bound));
  }
  return std::move(ran->stdout_text);
}

std::expected<std::string, GitHubReleaseError> fetch_github_release_data(const GitHubReleaseHost& host,
                                                                         std::string_view repository,
                                                                         const GitHubRequest& request) {
  // Release lists and single releases can be larger than a checksum file, so they get the wider
  // MAX_API_RESPONSE_BYTES bound.
  bool capped = std::holds_alternative<GitHubRequest::Asset>(request.kind);
  return fetch_with_curl(host, repository, github_request_url(repository, request), capped);
}

std::expected<std::vector<GitHubRelease>, GitHubReleaseError> read_release_page(std::string_view repository,
                                                                                std::string_view body) {
  auto releases = json::read_document<std::vector<GitHubRelease>>(body);
  if (!releases) return parse_error(repository, releases.error());
  // The explicit move is needed to avoid a copy, as a value inside the std::expected is not moved
  // out implicitly.
  return std::move(*releases);
}

std::expected<GitHubRelease, GitHubReleaseError> read_release(std::string_view repository, std::string_view body) {
  auto release = json::read_document<GitHubRelease>(body);
  if (!release) return parse_error(repository, release.error());
  return std::move(*release);
}

}  // namespace kiv
