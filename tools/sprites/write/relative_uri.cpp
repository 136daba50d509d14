/*
 * Computes the relative URI from a folder to a file: both paths go through weakly_canonical,
 * lexically_relative takes the path between them, and each segment is percent-encoded and joined
 * with "/".
 */
#include "write/relative_uri.h"

#include <cctype>
#include <cstdio>

namespace sprites {

namespace fs = std::filesystem;

namespace {

std::string percentEncoded(const std::string& segment) {
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char escape[4];
      // Byte as "%" and two uppercase hex digits (space 0x20 gives "%20"); four chars fit those
      // three plus the terminator.
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

}  // namespace

std::string relativeUri(const fs::path& from, const fs::path& target) {
  const fs::path relative =
      fs::weakly_canonical(target).lexically_relative(fs::weakly_canonical(from));
  std::string uri;
  for (const fs::path& segment : relative) {
    // Equal paths give ".", so the URI is then empty.
    if (segment == ".") continue;
    if (!uri.empty()) uri += '/';
    uri += percentEncoded(segment.string());
  }
  return uri;
}

}  // namespace sprites
