#pragma once

// How text from configuration, files, git or the sandbox is shown in messages: never raw, so
// that control characters and invisible code points cannot disguise or rewrite what the user
// reads.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace kiv {

/// The code point starting at byte `index` of `text` and its length in bytes; a byte that
/// does not start a well-formed sequence comes back as itself with length 1.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view text, std::size_t index);

/// Whether `text` holds a control character: a C0 control (NUL, CR, LF, tab and the rest),
/// DEL, or a C1 control (U+0080 to U+009F).
bool has_control_character(std::string_view text);

/// `text` in double quotes, with '"', '\\', line breaks, tabs and NUL backslash-escaped, and
/// other characters that cannot be printed (controls, invisible separators and format
/// characters, private use, non-characters) written as \u{hex}.
std::string quoted_for_message(std::string_view text);

/// `text` as a message shows an inserted path, name or value: bytes that are not UTF-8
/// become U+FFFD; line feeds, carriage returns, tabs and NUL become \n, \r, \t and \0; every
/// other character that `quoted_for_message` escapes becomes \u{hex}. Anything else stays as
/// it is, so text without such characters reads byte for byte as written.
std::string escaped_text(std::string_view text);

/// `escaped_text` of a path's bytes.
std::string escaped_path(const std::filesystem::path& path);

/// A whole text shown for review (a file's content): like `escaped_text`, but line feeds
/// and tabs stay, so the lines read as they are in the file. A carriage return is escaped
/// even before a line feed, since it could return the cursor over what was printed.
std::string escaped_lines(std::string_view text);

/// `text` cut to at most `max_characters` code points, the last of them "…" when anything was
/// cut; a cut never splits a UTF-8 sequence. Meant for text already made safe for display
/// (`escaped_text`), so that no escape is counted short.
std::string cut_with_ellipsis(std::string_view text, std::size_t max_characters);

}  // namespace kiv
