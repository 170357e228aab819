#pragma once

// What long-running library code (building an image, starting a container) has to tell the
// user while it works, handed line by line to the caller instead of printed: only commands
// and the run decide where it shows.

#include <functional>
#include <string_view>

namespace kiv {

/// What a piece of progress is.
enum class ProgressKind {
  step,     ///< what the work is doing ("Building sandbox image: …")
  warning,  ///< a problem beside the work ("warning: …", "error: …")
};

/// Receives progress as the work reaches it, before anything that follows it (the output of a
/// child program included): `text` is one or more whole lines, each ended by "\n".
using ProgressSink = std::function<void(ProgressKind kind, std::string_view text)>;

/// Prints `text` on standard error, whatever its kind: for the run and the commands whose
/// standard output is kept for their own results.
void print_progress_to_stderr(ProgressKind kind, std::string_view text);

}  // namespace kiv
