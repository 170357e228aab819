#pragma once

#include <string>
#include <string_view>

namespace kiv {

/// `text` as one POSIX shell word: unchanged when empty or made only of ASCII letters,
/// digits and "-./_"; otherwise single-quoted, each inner quote written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace kiv
