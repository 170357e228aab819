// The window in which a refused index stays where the host's git reads it: from the watch's
// refusal to the exchange that puts its repair in place, for an index of about 1 MiB and one of
// about 30 MiB (every entry of the user's staging and a gitlink at ".", which the host's git
// would enter without end until the exchange). While the sandbox runs kiv writes it again
// itself, nothing made to last on disk; after the run the same, made to last; and, to compare,
// git writing it again, made to last, as kiv did while the sandbox ran before it had its own
// writer. Not a test: it prints medians and the slowest round.
//
//   build/bench/index_repair_bench [rounds=20]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git/index_writer.h"
#include "git_protection/index_repair.h"
#include "util/file_io.h"
#include "util/owned_directory.h"
#include "util/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// An index of regular files under directories, as `git add` leaves one, of about `bytes`, with
/// a gitlink at "." and one the user had.
std::string hostile_index(std::size_t bytes, std::size_t& entries) {
  kiv::IndexFileContent content;
  content.format = kiv::ObjectFormat::sha1;
  content.entries.push_back({0160000, std::string(20, '\x11'), 0, false, 0, "."});
  // An entry of this path takes 96 bytes.
  const std::size_t files = bytes / 96;
  for (std::size_t n = 0; n < files; ++n) {
    std::string object(20, '\0');
    for (std::size_t at = 0; at < object.size(); ++at) object[at] = static_cast<char>((n * 131 + at * 7) & 0xff);
    content.entries.push_back({0100644, object, 0, false, 0, fmt::format("src/module{:04}/file{:07}.cpp", n / 100, n)});
  }
  content.entries.push_back({0160000, std::string(20, '\x22'), 0, false, 0, "vendor/lib"});
  entries = content.entries.size();
  return kiv::write_index_file(content);
}

struct Timing {
  double median_ms = 0;
  double slowest_ms = 0;
};

/// How the repair is written.
enum class Writer { kiv_at_once, kiv_synced, git_synced };

Timing time_repairs(const fs::path& git_directory, const std::string& index, Writer writer, int rounds) {
  std::vector<double> taken;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& entry : fs::directory_iterator(git_directory)) fs::remove(entry.path());
    if (auto written = kiv::write_file(git_directory / "index", index); !written) {
      std::fprintf(stderr, "cannot write the index: %s\n", written.error().display().c_str());
      std::exit(1);
    }
    kiv::UniqueFd directory(open(git_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    kiv::RefusedIndex refused;
    refused.git_directory_fd = directory.get();
    refused.git_directory = git_directory;
    refused.work_tree = git_directory.parent_path();
    refused.gitlinks = {".", "vendor/lib"};
    refused.format = kiv::ObjectFormat::sha1;
    refused.at_once = writer == Writer::kiv_at_once;
    refused.through_git_only = writer == Writer::git_synced;
    kiv::IndexRepairJournal journal;
    const auto started = Clock::now();
    const kiv::IndexRepairRecord record = kiv::replace_refused_index(refused, journal);
    const auto ended = Clock::now();
    if (!record.repair || record.set_aside_name.empty()) {
      std::fprintf(stderr, "the repair was not put in place: %s\n", record.not_at_once.c_str());
      std::exit(1);
    }
    taken.push_back(std::chrono::duration<double, std::milli>(ended - started).count());
  }
  std::sort(taken.begin(), taken.end());
  return {taken[taken.size() / 2], taken.back()};
}

void print_timing(const char* what, const Timing& timing) {
  fmt::print("  {:<61} median {:7.1f} ms, slowest {:7.1f} ms\n", what, timing.median_ms, timing.slowest_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  auto scratch = kiv::make_scratch_directory("kiv-index-repair-bench-");
  if (!scratch) {
    std::fprintf(stderr, "no scratch directory: %s\n", scratch.error().display().c_str());
    return 1;
  }
  const fs::path git_directory = scratch->path() / "work" / ".git";
  fs::create_directories(git_directory);
  for (const std::size_t megabytes : {std::size_t{1}, std::size_t{30}}) {
    std::size_t entries = 0;
    const std::string index = hostile_index(megabytes << 20, entries);
    const Timing by_git = time_repairs(git_directory, index, Writer::git_synced, rounds);
    const Timing during = time_repairs(git_directory, index, Writer::kiv_at_once, rounds);
    const Timing after = time_repairs(git_directory, index, Writer::kiv_synced, rounds);
    fmt::print("{:.1f} MiB index ({} entries), refusal to exchange over {} rounds:\n",
               static_cast<double>(index.size()) / 1048576.0, entries, rounds);
    print_timing("git writes it, synchronised (the run's repair before)", by_git);
    print_timing("kiv writes it, nothing synchronised (while the sandbox runs)", during);
    print_timing("kiv writes it, synchronised (after the run)", after);
  }
  return 0;
}
