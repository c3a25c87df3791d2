#pragma once
// Path texts: joining a folder with a name, the last component, and one
// percent-encoded piece of an address path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::fs {

// The folder as given, one "/" (none when it already ends with one or is
// empty), then the name.
std::string join_path(std::string_view dir, std::string_view name);

// The last component of a path, ignoring trailing "/" and "." components;
// none for the empty path, a root, or a path ending in "..".
std::optional<std::string> last_component(std::string_view path);

// The folder part of a path (everything before its last component), "." when
// there is none.
std::string parent_of(std::string_view path);

// Whether `path` is `root` or lies below it, both absolute and without "."
// or ".." parts (as a resolved path is): a test on whole components, so
// "/a/bc" is not inside "/a/b".
bool is_inside(std::string_view root, std::string_view path);

// Every byte of the text's UTF-8 form outside A-Z a-z 0-9 - . _ ~ written as
// "%" and two upper-case hexadecimal digits.
std::string encode_path_segment(std::string_view text);

// "rwxr-xr-x (755)": the nine permission letters, each kept where its bit is
// set and "-" where it is clear, then the octal value of the nine bits.
std::string permission_string(std::uint32_t mode);

// A client's name made fit for a folder name: every character that is a
// letter or a digit in the Unicode sense (Alphabetic, or a number of category
// Nd, Nl or No), "-" and "." kept, every other character "_". As many
// characters as the name; an invalid byte counts as one character and
// becomes "_".
std::string label_folder_name(std::string_view label);

// A client id made fit for the name of its FTP mirror folder: the same rule,
// except that "." becomes "_" too.
std::string mirror_folder_name(std::string_view client_id);

}  // namespace tarnel::fs
