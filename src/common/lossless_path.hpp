// File paths as JSON text. A path is a byte string and JSON carries only UTF-8, so a path that is
// not UTF-8 travels as a "file://" URI with its bytes percent-encoded; every other path travels
// as itself. An absolute path never starts with "file:", so the two forms cannot be confused, and
// every path a user can name survives the trip through the page unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// The path itself when it is valid UTF-8, else "file://" followed by the percent-encoded path.
std::string lossless_path_text(std::string_view path);

// The inverse of lossless_path_text: the decoded path of a "file:///..." text, else the text itself
// (also when the URI is malformed, so a bad text names no file instead of another one).
std::string path_from_lossless_text(std::string_view text);

// Percent-decodes the path part of a file URI. An escaped '/' or NUL would change which file the
// path names, so such a text is refused, as is a malformed escape.
std::optional<std::string> percent_decode_path(std::string_view encoded);

} // namespace tessary
