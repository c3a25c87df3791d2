#pragma once
// Address helpers of the preview schemes: percent-decoding of a request path,
// encoding of a relative path into an address path, and the media type of a
// file-name extension.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::apercu {

// "%" and two hexadecimal digits (either case) give that byte; every other
// byte, a "%" not so followed included, is copied. The bytes are then read
// as UTF-8, each invalid sequence becoming U+FFFD.
std::string percent_decode(std::string_view text);

// Cuts the path at every "/", encodes each piece (fs::encode_path_segment)
// and joins them again with "/". Empty pieces stay: leading, trailing and
// doubled "/" survive.
std::string join_url_path(std::string_view path);

// The parts of a "/"-separated path once empty and "." parts are dropped and
// each ".." has removed the part kept before it; none when a ".." would climb
// above the start.
std::optional<std::vector<std::string_view>> resolve_dot_parts(std::string_view path);

// The media type of an extension (compared in lower case);
// "application/octet-stream" for anything not known, the empty one included.
std::string mime_for_extension(std::string_view ext);

}  // namespace tarnel::apercu
