/*
 * Maps GitHub's release and asset JSON objects onto the C++ records through two schemas, each
 * built on first use and then shared by later calls. Decoding a release also decodes its assets.
 */
#include "sandbox_tools/github_release_json.h"

namespace kiv::json {

ReadResult<GitHubReleaseAsset> Decoder<GitHubReleaseAsset>::decode(const Node& node) {
  static const RecordSchema<GitHubReleaseAsset> schema{
      "struct GitHubReleaseAsset",
      {required_field("name", &GitHubReleaseAsset::name), required_field("state", &GitHubReleaseAsset::state),
       required_field("size", &GitHubReleaseAsset::size),
       defaulted_field("browser_download_url", &GitHubReleaseAsset::browser_download_url),
       defaulted_field("digest", &GitHubReleaseAsset::digest)},
      UnknownKeys::ignore};
  return read_record(node, schema);
}

// Only published_at may be missing, which leaves it without a value; the other declared keys must
// be there, so a release without "assets" is an error and not a release with no files.
ReadResult<GitHubRelease> Decoder<GitHubRelease>::decode(const Node& node) {
  static const RecordSchema<GitHubRelease> schema{
      "struct GitHubRelease",
      {required_field("tag_name", &GitHubRelease::tag_name), required_field("draft", &GitHubRelease::draft),
       required_field("prerelease", &GitHubRelease::prerelease),
       defaulted_field("published_at", &GitHubRelease::published_at), required_field("assets", &GitHubRelease::assets)},
      UnknownKeys::ignore};
  return read_record(node, schema);
}

}  // namespace kiv::json
