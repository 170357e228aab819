#include "run/warden/warden_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "git_protection/census_record.h"
#include "git_protection/git_metadata_guard.h"
#include "podman/container_kill.h"
#include "podman/container_watch.h"
#include "run/killed_run_removal.h"
#include "run/sandbox_stop.h"
#include "run/setid_protection.h"
#include "run/warden/warden.h"
#include "run/warden/warden_brief.h"
#include "run/warden/warden_channel.h"
#include "run/warden/warden_liveness.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/notice_journal.h"
#include "util/output.h"
#include "util/stale_run_entries.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;

/// A brief names a few hundred paths at most; the bounds keep a broken one out of memory.
constexpr std::size_t MAX_BRIEF_BYTES = 16 * 1024 * 1024;
constexpr std::size_t MAX_DESCRIPTORS_PER_MESSAGE = 250;
/// As the census record a later run reads.
constexpr std::size_t MAX_CENSUS_BYTES = 64 * 1024 * 1024;
/// kiv's other messages say one thing each.
constexpr std::size_t MAX_CONTROL_BYTES = 1024;
/// How often the container's processes are looked for until they are found, and how often one
/// found is asked whether it ended (a run may start its container again).
constexpr int LOOK_AHEAD_MS = 20;
constexpr int FOUND_CHECK_MS = 1000;
/// How long passing one warning on to kiv may wait.
constexpr std::chrono::seconds PASS_ON_WAIT{1};
/// Warnings held for kiv at most; a sandbox that makes more gets a count.
constexpr std::size_t MAX_HELD_WARNINGS = 1000;

/// The warnings of the watch's threads, for the main thread to pass on: pushing never waits
/// for anything but a moment's lock.
class Outbox {
 public:
  Outbox() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void push(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() < MAX_HELD_WARNINGS) {
      lines_.push_back(line);
    } else {
      ++dropped_;
    }
    const std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
  }

  std::deque<std::string> take() {
    std::uint64_t count = 0;
    (void)!read(wake_.get(), &count, sizeof count);
    std::lock_guard lock(mutex_);
    std::deque<std::string> taken;
    taken.swap(lines_);
    if (dropped_ > 0) {
      taken.push_back(fmt::format("warning: kiv's warden held back {} more warnings of this run", dropped_));
      dropped_ = 0;
    }
    return taken;
  }

  int fd() const { return wake_.get(); }

 private:
  UniqueFd wake_;
  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::size_t dropped_ = 0;
};

/// A warning as the message that passes it on: its number in the run's journal, then the line.
std::string numbered_warning(std::uint64_t number, const std::string& line) {
  std::string text = std::to_string(number);
  text.push_back('\0');
  return text + line;
}

std::string joined_lines(const Warnings& warnings) {
  std::string text;
  for (const std::string& line : warnings.lines) {
    text += line;
    text.push_back('\0');
  }
  return text;
}

/// What the warden was told, ready to watch.
struct Charge {
  WardenBrief brief;
  std::shared_ptr<GitMetadataWatch> watch;
  std::optional<WorkTreeIndex> index;
  std::vector<UniqueFd> held_sockets;
  std::optional<GitCensus> before;
};

/// Reads the brief and the census from kiv; nothing when kiv went before saying anything (or
/// said there is nothing to do); an error to tell kiv otherwise.
Result<std::optional<Charge>> receive_charge(const WardenChannel& channel) {
  auto first = channel.receive(MAX_BRIEF_BYTES);
  if (!first || !*first || (*first)->kind != warden_message::brief) return std::optional<Charge>();
  auto brief = parse_warden_brief((*first)->text);
  if (!brief) return std::unexpected(brief.error());
  std::vector<UniqueFd> descriptors;
  while (descriptors.size() < brief->descriptors()) {
    auto more = channel.receive(0, MAX_DESCRIPTORS_PER_MESSAGE);
    if (!more || !*more) return std::optional<Charge>();
    if ((*more)->kind != warden_message::descriptors || (*more)->descriptors.empty()) {
      return fail("the brief's descriptors did not come");
    }
    for (UniqueFd& fd : (*more)->descriptors) descriptors.push_back(std::move(fd));
  }
  if (descriptors.size() != brief->descriptors()) {
    return fail("the brief names {} descriptors and {} came with it", brief->descriptors(), descriptors.size());
  }
  Charge charge;
  std::size_t next = 0;
  auto watch = std::make_shared<GitMetadataWatch>();
  watch->common = brief->common;
  for (const WardenBrief::Directory& named : brief->directories) {
    GitMetadataWatch::Directory directory;
    directory.path = named.path;
    directory.absent = named.absent;
    if (named.has_descriptor) directory.fd = std::move(descriptors[next++]);
    watch->directories.push_back(std::move(directory));
  }
  if (brief->index) {
    charge.index = WorkTreeIndex{brief->index->work_tree, std::move(descriptors[next++]), brief->index->git_directory,
                                 brief->index->workspace};
  }
  for (; next < descriptors.size(); ++next) charge.held_sockets.push_back(std::move(descriptors[next]));
  charge.watch = std::move(watch);
  if (brief->workspace) {
    auto census = channel.receive(MAX_CENSUS_BYTES);
    if (!census || !*census) return std::optional<Charge>();
    if ((*census)->kind != warden_message::census) return fail("the census before the run did not come");
    auto before = parse_git_census((*census)->text);
    if (!before) return std::unexpected(before.error());
    charge.before = std::move(*before);
  }
  charge.brief = std::move(*brief);
  return std::optional<Charge>(std::move(charge));
}

/// This process's end of the liveness connection, descriptor 3 as kiv starts it, made
/// close-on-exec: no program this one starts may answer for it. Nothing when it is no socket.
UniqueFd liveness_socket() {
  constexpr int LIVENESS_DESCRIPTOR = 3;
  struct stat status {};
  if (fstat(LIVENESS_DESCRIPTOR, &status) != 0 || !S_ISSOCK(status.st_mode)) return UniqueFd();
  if (fcntl(LIVENESS_DESCRIPTOR, F_SETFD, FD_CLOEXEC) != 0) return UniqueFd();
  return UniqueFd(LIVENESS_DESCRIPTOR);
}

}  // namespace

int run_warden_entry(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1 || !arguments[0].starts_with('/')) {
    (void)write_stderr(fmt::format("usage: kiv {} <directory of the container's files>\n", RUN_WARDEN_ENTRY));
    return 2;
  }
  const fs::path files = arguments[0];
  // The channel moves away from standard input: no program this one starts may hold it, or kiv
  // would not see this one end.
  UniqueFd socket(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!socket) return 2;
  if (UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC)); null) (void)dup2(null.get(), STDIN_FILENO);
  const WardenChannel channel(std::move(socket));
  // kiv asks, now and then, whether this process still acts; a thread of its own answers.
  const PingResponder answers(liveness_socket());

  auto received = receive_charge(channel);
  if (!received) {
    (void)channel.send(warden_message::refused, received.error().display(), {}, PASS_ON_WAIT);
    return 1;
  }
  if (!*received) return 0;
  Charge charge = std::move(**received);
  const WardenBrief& brief = charge.brief;
  PodmanHost podman;
  podman.program = brief.podman;

  const UniqueFd runtime = open_private_directory(brief.runtime_directory);
  // What this process says, and what it sets aside, is noted as it happens: whoever finishes
  // the run says it once, whatever ends this process.
  auto made = runtime ? NoticeJournal::create(runtime.get(), brief.process_id)
                      : Result<NoticeJournal>(fail("it cannot be opened"));
  if (!made) {
    (void)channel.send(warden_message::refused,
                       fmt::format("kiv cannot keep the run's notices in {}: {}", escaped_path(brief.runtime_directory),
                                   made.error().display()),
                       {}, PASS_ON_WAIT);
    return 1;
  }
  NoticeJournal& journal = *made;

  Outbox outbox;
  std::optional<GitMetadataGuard> guard;
  if (charge.before) {
    GitMetadataWatcherOptions options;
    options.warnings = [&outbox](const std::string& line) { outbox.push(line); };
    options.setting_aside = [&journal](const fs::path& git_directory) { journal.setting_aside(git_directory); };
    guard.emplace(charge.watch, std::move(charge.index), sandbox_stop(brief.container, podman, files),
                  brief.runtime_directory, brief.process_id, std::move(*charge.before), brief.census_kept,
                  std::move(options));
    if (auto failure = guard->setup_failure()) {
      // Nothing would watch the sandbox: it does not start.
      (void)channel.send(warden_message::refused, failure->display(), {}, PASS_ON_WAIT);
      return 1;
    }
  }
  bool kiv_alive = channel.send(warden_message::ready, "", {}, PASS_ON_WAIT).has_value();

  // Each line is noted first, then passed on while kiv lives; a line said before is not said
  // again.
  auto pass_on = [&] {
    for (const std::string& line : outbox.take()) {
      const std::optional<std::uint64_t> number = journal.say(line);
      if (!number || !kiv_alive) continue;
      if (channel.send(warden_message::warning, numbered_warning(*number, line), {}, PASS_ON_WAIT)) {
        journal.heard(*number);
      } else {
        kiv_alive = false;
      }
    }
  };
  auto note = [&](const Warnings& said) {
    Warnings fresh;
    for (const std::string& line : said.lines) {
      if (journal.say(line)) fresh.lines.push_back(line);
    }
    return fresh;
  };
  auto finished = [&] { remove_notice_journal(runtime.get(), brief.process_id); };

  // The directory of the container's files, locked as soon as kiv has made it and held until
  // this process is done with the run, which then removes it: a later kiv leaves the run
  // alone meanwhile, and waits for it.
  std::optional<UniqueFd> held;
  auto hold_files = [&] {
    if (held) return;
    if (auto lock = lock_container_files(runtime.get(), files.filename().string(), false))
      held.emplace(std::move(*lock));
  };
  auto remove_files = [&] {
    hold_files();
    if (held) (void)remove_tree(files);
  };

  // While the run lives: the watch's warnings go to kiv, and the container's processes are
  // found ahead, so that at kiv's death only the signals are left to send.
  std::optional<ContainerProcesses> found;
  bool ended = false;
  while (kiv_alive) {
    pollfd waits[2] = {{channel.fd(), POLLIN, 0}, {outbox.fd(), POLLIN, 0}};
    (void)poll(waits, 2, found && held ? FOUND_CHECK_MS : LOOK_AHEAD_MS);
    pass_on();
    hold_files();
    if (found && found->init_ended()) found.reset();
    if (!found) {
      if (auto notes = read_container_notes(files)) {
        if (auto processes = ContainerProcesses::find(*notes)) found.emplace(std::move(*processes));
      }
    }
    if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    auto message = channel.receive(MAX_CONTROL_BYTES);
    if (!message || !*message) {
      kiv_alive = false;
      break;
    }
    if ((*message)->kind == warden_message::abandoned) {
      finished();
      return 0;
    }
    if ((*message)->kind == warden_message::ended) {
      ended = true;
      break;
    }
  }

  if (ended) {
    Warnings look = guard ? guard->after_run() : Warnings{};
    pass_on();
    look = note(look);
    if (kiv_alive && channel.send(warden_message::looked, joined_lines(look), {}, PASS_ON_WAIT)) {
      auto reply = channel.receive(MAX_CONTROL_BYTES);
      if (reply && *reply && (*reply)->kind == warden_message::done) {
        finished();
        remove_files();
        return 0;
      }
    }
    // kiv died before it printed them: the journal keeps them for the next run, and the run's
    // files go.
  }

  hold_files();
  bool looked = ended;
  auto look = [&] {
    if (looked) return;
    looked = true;
    if (!guard) return;
    Warnings after = guard->after_run();
    pass_on();
    (void)note(after);
  };
  ContainerEnd end;
  if (!ended) {
    const ContainerWatchRecord record{brief.podman, brief.container, getpid()};
    // No note of the container's end before the look: a later run would settle the census
    // record beside this look. Should this process die before it is done, the next run's take
    // over notes it.
    end = end_watched_container(podman, files, record, {}, found, [&](bool processes_ended) {
      // The sandbox can no longer see kiv's sockets refuse: it is gone.
      charge.held_sockets.clear();
      if (processes_ended) look();
    });
  }
  // Where the processes could not be ended, what they did is looked at once podman removed them.
  look();
  pass_on();
  (void)note(sweep_pending_setid_bits(podman, runtime.get(), brief.process_id));
  if (guard) {
    // Settled here: no later run settles them again; the journal keeps what it said.
    if (brief.workspace) {
      unlinkat(runtime.get(), fmt::format("{}{}", git_census_record_prefix(*brief.workspace), brief.process_id).c_str(),
               0);
    }
    unlinkat(runtime.get(), fmt::format("{}{}", GIT_REDIRECT_RECORD_PREFIX, brief.process_id).c_str(), 0);
    unlinkat(runtime.get(), fmt::format("{}{}", RUN_ENDED_PREFIX, brief.process_id).c_str(), 0);
  }
  remove_run_entries(runtime.get(), brief.process_id);
  // A container that may run on keeps what names it, for the next kiv to end it.
  if (end.gone) remove_files();
  return 0;
}

}  // namespace kiv
