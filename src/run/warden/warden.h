#pragma once

// A run's warden: the one process that watches what the sandbox writes in git's places (the
// planted names, the gitlink places, the indexes) and removes the container should kiv die.
// It is started before the container, in a session of its own, and lives until the container
// is gone and the look after the run is done, whatever happens to kiv: kiv's death is an
// event for it, not its end. While kiv lives, kiv hears the warden's warnings and prints them;
// kiv watches the warden as the warden watches kiv, and a warden that ends while the container
// runs stops the run at once.

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "podman/container_watch.h"
#include "process/child_process.h"
#include "run/warden/warden_brief.h"
#include "run/warden/warden_channel.h"
#include "util/error.h"
#include "util/warnings.h"

namespace kiv {

/// The kinds of the messages between kiv and its warden.
namespace warden_message {
inline constexpr char brief = 'B';        ///< kiv: the brief
inline constexpr char descriptors = 'H';  ///< kiv: descriptors of the brief, in its order, in as many as it takes
inline constexpr char census = 'C';       ///< kiv: the census taken before the run (a record's text)
inline constexpr char ended = 'E';        ///< kiv: the container ended; look after the run
inline constexpr char done = 'D';         ///< kiv: the look's warnings were printed
inline constexpr char abandoned = 'X';    ///< kiv: no container was started; nothing to do
inline constexpr char ready = 'R';        ///< warden: watching
inline constexpr char warning = 'W';      ///< warden: a warning line, while the sandbox runs
inline constexpr char looked = 'L';       ///< warden: the look's warning lines, each NUL-ended
inline constexpr char refused = 'F';      ///< warden: the brief could not be taken; why
}  // namespace warden_message

/// kiv's side of its warden. Not to be moved.
class Warden {
 public:
  /// Starts `program` (as `RUN_WARDEN_ENTRY`, then `files_directory`) as the warden of the run
  /// whose container's files are `files_directory`,
  /// in a session of its own, its standard input its end of the channel and its output on
  /// /dev/null. Nothing is told it yet.
  static Result<std::unique_ptr<Warden>> start(const std::filesystem::path& program,
                                               const std::filesystem::path& files_directory);

  Warden(const Warden&) = delete;
  Warden& operator=(const Warden&) = delete;
  /// Tells a warden that was never told of a container to go, or waits for one that finished
  /// its look, and reaps it.
  ~Warden();

  pid_t pid() const { return child_ ? child_->pid() : -1; }

  /// Tells the warden what to watch (`brief`, with `descriptors` in its order) and the census
  /// before the run (`census`, the pieces of its record's text; none without a workspace), and
  /// waits until it watches. From then on its warnings are printed as they come, and `lost` is
  /// called, once, from another thread, should it end before its look after the run.
  Result<void> brief(const WardenBrief& brief, const std::vector<int>& descriptors,
                     const std::vector<std::string_view>& census, std::function<void()> lost);

  /// The container has ended for good: the warden looks after the run.
  void container_ended();

  /// Once the container ended: the warnings of the warden's look after the run; nothing when
  /// it was lost (`lost()`).
  Warnings after_run();

  /// Whether the warden ended before its look after the run.
  bool lost() const;

 private:
  Warden() = default;
  void listen();

  std::optional<Child> child_;
  WardenChannel channel_;
  bool briefed_ = false;
  bool ended_sent_ = false;
  bool done_sent_ = false;
  std::function<void()> on_lost_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool looked_ = false;
  bool gone_ = false;
  Warnings look_;
  std::thread listener_;
};

}  // namespace kiv
