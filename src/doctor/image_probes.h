#pragma once

// The doctor's questions to podman about the sandbox image. The doctor reports what is, not
// what was seen: whether the image exists, and its ID, are asked every time (through
// `podman_image_presence`), and the facts a run remembers of an image by its name are neither
// read nor written. Only what was found inside an image is remembered, bound to the image's ID,
// which names immutable content.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "podman/facts_cache.h"
#include "podman/host.h"
#include "process/child_process.h"
#include "util/error.h"
#include "util/memory_file.h"

namespace kiv {

/// How the doctor's podman probes treat the streams they would share with us: podman's own
/// messages reach our standard output and error only when `shown`, else /dev/null.
struct ProbeStreams {
  bool shown = false;
};

/// Which of a few commands exist in `image`, asked in one throw-away container that never
/// pulls: podman starts at once and is waited for when the answer is needed, so the doctor can
/// ask podman something else meanwhile. Standard input is empty; podman starts in a session of
/// its own when `podman` asks for one.
class ImageCommandProbe {
 public:
  /// The most commands one probe asks about: the answer travels in the exit code, one bit per
  /// command, below the codes podman and the shell fail with.
  static constexpr std::size_t MAX_COMMANDS = 6;

  /// Starts podman, asking about `commands` (at most `MAX_COMMANDS`). Its own messages are
  /// kept (when `streams` show them) until `answer`.
  static ImageCommandProbe start(const PodmanHost& podman, std::string_view image,
                                 std::span<const std::string_view> commands, ProbeStreams streams);

  /// Waits for podman: for each command, in the order asked, whether the image offers it.
  /// Any other end (podman could not run the image) is the error "podman exited with
  /// {status}", and "failed to start podman: {system text}" when it could not start. Podman's
  /// own messages are then in `messages`, where `streams` showed them.
  Result<std::vector<bool>> answer();

  /// Podman's own standard output and error, kept where `streams` showed them and read after
  /// `answer`; empty otherwise.
  struct Messages {
    std::string output;
    std::string errors;
  };
  const Messages& messages() const { return messages_; }

  /// Waits for podman and forgets its answer and its messages: nothing is written anywhere.
  void discard();

 private:
  ImageCommandProbe(Result<Child> podman, std::size_t commands, std::optional<MemoryFile> output,
                    std::optional<MemoryFile> errors);

  Result<Child> podman_;
  std::size_t commands_ = 0;
  std::optional<MemoryFile> output_;  ///< podman's standard output, when shown
  std::optional<MemoryFile> errors_;  ///< and its standard error
  Messages messages_;
};

/// What the doctor looks for inside the sandbox image: the command guard "dcg", which the
/// guarded agents need, and git and ssh-keygen, without which no commit is made there (every
/// sandbox commit is signed with ssh).
struct ImageCommands {
  bool dcg = false;
  bool git = false;
  bool ssh_keygen = false;
  bool operator==(const ImageCommands&) const = default;
};

/// Whether the sandbox image offers the commands of `ImageCommands`. What was found inside an
/// image with one ID holds for that ID for good, so it is remembered in the per-user cache with
/// the ID and podman is asked again only when the image's ID is another or unknown. With
/// nothing remembered the probe starts at once, so that it runs beside the question for the
/// image's ID. One probe asks about all of them.
class ImageContentCheck {
 public:
  /// Reads what was found inside `image` before and, when nothing was, starts the probe.
  static ImageContentCheck start(const PodmanHost& podman, std::string image, ProbeStreams streams);

  /// The answer for the image as it is now, whose ID is `id` (nothing when unknown): the
  /// remembered one when it was found in an image with this ID, else the probe's (started now
  /// when it was not yet), which is remembered with a known ID when podman answered. Errors as
  /// `ImageCommandProbe::answer`; they are never remembered.
  Result<ImageCommands> answer(const std::optional<std::string>& id);

  /// Podman's own messages of the probe, as `ImageCommandProbe::messages`; empty when the
  /// answer was remembered.
  const ImageCommandProbe::Messages& messages() const;

  /// Waits for a probe that runs and forgets its answer: nothing is written anywhere.
  void discard();

 private:
  ImageContentCheck(const PodmanHost& podman, std::string image, ProbeStreams streams);

  PodmanHost podman_;
  std::string image_;
  ProbeStreams streams_;
  std::optional<ImageContentFacts> remembered_;
  std::optional<ImageCommandProbe> probe_;
  ImageCommandProbe::Messages no_messages_;
};

}  // namespace kiv
