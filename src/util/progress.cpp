/*
 * Prints progress text as given; a failed write is dropped, not reported.
 */
#include "util/progress.h"

#include "util/output.h"

namespace kiv {

void print_progress_to_stderr(ProgressKind, std::string_view text) { (void)write_stderr(text); }

}  // namespace kiv
