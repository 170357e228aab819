#pragma once

// The reader behind `Document::parse`: splits a TOML text into statements and values that
// keep every byte. It trusts the TOML reader's verdict on validity and only has to find the
// boundaries and decode what the document API hands out; still, whatever it meets, it ends
// in a result or a `SyntaxFault`, never in undefined behaviour.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tomldoc/document.h"

namespace kiv::tomldoc {

/// Where and why the reader stopped.
struct SyntaxFault {
  std::size_t offset = 0;
  std::string message;
};

/// The statements of `text` and the text after the last one. Throws `SyntaxFault`; the
/// caller catches it (it never leaves the tomldoc module).
void read_statements(std::string_view text, std::vector<Document::Statement>& statements, std::string& tail);

/// One value spanning all of `text`. Throws `SyntaxFault`.
Value read_single_value(std::string_view text);

/// The 1-based line and byte column of `offset` in `text`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset);

}  // namespace kiv::tomldoc
