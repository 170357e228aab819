#pragma once

// The doctor's questions to podman about the sandbox image. The doctor reports what is, not
// what was seen: whether the image exists, and its ID, are asked every time (through
// `podman_image_presence`), and the facts a run remembers of an image by its name are neither
// read nor written. Only what was found inside an image is remembered, bound to the image's ID,
// which names immutable content.

#include <optional>
#include <string>
#include <string_view>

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

/// Whether `command` exists in `image`, asked in a throw-away container that never pulls:
/// podman starts at once and is waited for when the answer is needed, so the doctor can ask
/// podman something else meanwhile. Standard input is empty; podman starts in a session of its
/// own when `podman` asks for one.
class ImageCommandProbe {
 public:
  /// Starts podman. Its own messages are kept (when `streams` show them) until `answer`.
  static ImageCommandProbe start(const PodmanHost& podman, std::string_view image, std::string_view command,
                                 ProbeStreams streams);

  /// Waits for podman: true for exit 0, false for exit 1; any other end (podman could not run
  /// the image) is the error "podman exited with {status}", and "failed to start podman:
  /// {system text}" when it could not start. Podman's own messages are then in `messages`,
  /// where `streams` showed them.
  Result<bool> answer();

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
  ImageCommandProbe(Result<Child> podman, std::optional<MemoryFile> output, std::optional<MemoryFile> errors);

  Result<Child> podman_;
  std::optional<MemoryFile> output_;  ///< podman's standard output, when shown
  std::optional<MemoryFile> errors_;  ///< and its standard error
  Messages messages_;
};

/// Whether the sandbox image offers the command guard "dcg". What was found inside an image with
/// one ID holds for that ID for good, so it is remembered in the per-user cache with the ID and
/// podman is asked again only when the image's ID is another or unknown. With nothing remembered
/// the probe starts at once, so that it runs beside the question for the image's ID.
class CommandGuardCheck {
 public:
  /// Reads what was found inside `image` before and, when nothing was, starts the probe.
  static CommandGuardCheck start(const PodmanHost& podman, std::string image, ProbeStreams streams);

  /// The answer for the image as it is now, whose ID is `id` (nothing when unknown): the
  /// remembered one when it was found in an image with this ID, else the probe's (started now
  /// when it was not yet), which is remembered with a known ID when podman answered. Errors as
  /// `ImageCommandProbe::answer`; they are never remembered.
  Result<bool> answer(const std::optional<std::string>& id);

  /// Podman's own messages of the probe, as `ImageCommandProbe::messages`; empty when the
  /// answer was remembered.
  const ImageCommandProbe::Messages& messages() const;

  /// Waits for a probe that runs and forgets its answer: nothing is written anywhere.
  void discard();

 private:
  CommandGuardCheck(const PodmanHost& podman, std::string image, ProbeStreams streams);

  PodmanHost podman_;
  std::string image_;
  ProbeStreams streams_;
  std::optional<ImageContentFacts> remembered_;
  std::optional<ImageCommandProbe> probe_;
  ImageCommandProbe::Messages no_messages_;
};

}  // namespace kiv
