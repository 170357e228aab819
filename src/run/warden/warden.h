#pragma once

// A run's warden: the one process that watches what the sandbox writes in git's places (the
// planted names, the gitlink places, the indexes) and removes the container should kiv die.
// It is started before the container, in a session of its own, and lives until the container
// is gone and the look after the run is done, whatever happens to kiv: kiv's death is an
// event for it, not its end. While kiv lives, kiv hears the warden's warnings and prints them;
// kiv watches the warden as the warden watches kiv: the container starts only while the warden
// watches, and a warden that ends, is stopped or traced, or no longer answers
// (run/warden/warden_liveness.h) while the container runs stops the run at once.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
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
#include "process/process_condition.h"
#include "run/warden/warden_brief.h"
#include "run/warden/warden_channel.h"
#include "run/warden/warden_liveness.h"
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
inline constexpr char warning = 'W';      ///< warden: a warning, numbered as its journal has it: "N\0line"
inline constexpr char looked = 'L';       ///< warden: the look's warning lines, each NUL-ended
inline constexpr char refused = 'F';      ///< warden: the brief could not be taken; why
}  // namespace warden_message

/// Told, once, from the thread that listens to the warden, when kiv no longer counts on its
/// warden after a start of the container was let through (`Warden::start_container`): `loss`
/// says why, `podman` is that podman's pidfd (readable once podman ended). Returns the run's
/// error when it ended podman before the container could run; nothing otherwise.
using WardenLost = std::function<std::optional<std::string>(const WardenLoss& loss, int podman)>;

/// kiv's side of its warden. Not to be moved.
class Warden {
 public:
  /// Starts `program` (as `RUN_WARDEN_ENTRY`, then `files_directory`) as the warden of the run
  /// whose container's files are `files_directory`, in a session of its own, its standard
  /// input its end of the channel, descriptor 3 its end of the liveness connection
  /// (`PingResponder`) and its output on /dev/null. Nothing is told it yet.
  static Result<std::unique_ptr<Warden>> start(const std::filesystem::path& program,
                                               const std::filesystem::path& files_directory);

  Warden(const Warden&) = delete;
  Warden& operator=(const Warden&) = delete;
  /// Tells a warden that was never told of a container to go, or waits for one that finished
  /// its look, and reaps it; one that does not end within moments is killed.
  ~Warden();

  pid_t pid() const { return child_ ? child_->pid() : -1; }

  /// Tells the warden what to watch (`brief`, with `descriptors` in its order) and the census
  /// before the run (`census`, the pieces of its record's text; none without a workspace), and
  /// waits until it watches; a warden found stopped or traced meanwhile is killed, and the
  /// brief fails. From then on its warnings are printed as they come, and it is watched: its
  /// end, its stop, a tracer and a missing answer make it lost (`lost()`; one that still runs is
  /// killed), and `lost` is told once a container's start was let through.
  Result<void> brief(const WardenBrief& brief, const std::vector<int>& descriptors,
                     const std::vector<std::string_view>& census, WardenLost lost);

  /// Starts the run's container through `spawn` (podman's start) only while the warden
  /// watches: once briefed, it must answer at once (within `PING_ANSWER_LIMIT`), run, be
  /// neither stopped nor traced, and not be lost already. Then `spawn` is called, under the
  /// same lock as the loss is noted under: a loss from then on is `lost`'s to deal with, with
  /// that podman. Otherwise nothing is spawned and the error says why ("kiv did not start the
  /// container: its warden (process N) was stopped"); a warden found stopped, traced or silent
  /// is killed.
  Result<Child> start_container(const std::function<Result<Child>()>& spawn);

  /// Once a podman that `start_container` let through has ended: what `lost` returned when the
  /// warden's loss ended it (waited for while that is under way); nothing otherwise.
  std::optional<std::string> podman_ended_by_loss();

  /// The container has ended for good: the warden looks after the run.
  void container_ended();

  /// Once the container ended: the warnings of the warden's look after the run; nothing when
  /// it was lost (`lost()`).
  Warnings after_run();

  /// Whether kiv no longer counts on the warden, which did not finish its look after the run.
  bool lost() const;

  /// The number, in the run's journal (`NoticeJournal`), of the last warning the warden passed
  /// on and kiv printed; 0 for none.
  std::uint64_t last_heard() const;

 private:
  /// What one message from the warden came to.
  enum class Heard { message, closed, broken, stuck };

  Warden() = default;
  void listen();
  Heard take_message();
  /// Prints a warning as the warden passes it on (`warden_message::warning`); false when it does
  /// not read so.
  bool print_warning(std::string_view text);
  /// Why the warden cannot be counted on now, by its own state; nothing while it runs.
  std::optional<WardenLoss::Kind> condition_loss() const;
  /// Notes the loss `kind` unless one was noted or the look is done (under `mutex_`), and kills
  /// the warden, which may still run. Whether it was noted now.
  bool note_loss(WardenLoss::Kind kind);
  /// The end of listening: the warden is gone, or lost as `kind` says; `lost` is told when a
  /// container's start was let through.
  void stop_listening(WardenLoss::Kind kind);

  std::optional<Child> child_;
  UniqueFd process_;  ///< the warden's pidfd
  std::optional<ProcessConditionReader> condition_;
  WardenChannel channel_;
  UniqueFd liveness_;  ///< kiv's end of the liveness connection
  UniqueFd wake_;      ///< ends the listening thread early
  bool briefed_ = false;
  bool ended_sent_ = false;
  bool done_sent_ = false;
  WardenLost on_lost_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool looked_ = false;
  bool gone_ = false;
  std::optional<WardenLoss> loss_;
  UniqueFd podman_;               ///< the podman `start_container` let through last
  bool loss_dealt_with_ = false;  ///< `lost` returned, or had nothing to deal with
  std::optional<std::string> podman_ended_by_;
  std::uint64_t pings_ = 0;     ///< the number of the last ping sent
  std::uint64_t answered_ = 0;  ///< the highest ping number answered
  std::uint64_t heard_ = 0;     ///< the number of the last warning printed
  Warnings look_;
  std::thread listener_;
};

}  // namespace kiv
