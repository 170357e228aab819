#pragma once

// The doctor's questions to podman about the sandbox image, asked directly every time: the
// per-user caches a run keeps of podman's answers are neither read nor written, since the
// doctor reports what is, not what was seen. Whether the image exists is asked through
// `podman_image_exists`, the run's own three-way question, which keeps no cache either.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace kiv
