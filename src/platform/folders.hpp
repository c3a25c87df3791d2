#pragma once
// The program's folders on Linux (XDG base directories).
#include <filesystem>
#include <string>

namespace tarnel::folders {

inline constexpr const char* kIdentifier = "ch.vorkant.tarnel";
inline constexpr const char* kOlderIdentifier = "ch.quilvane.app";

// The data folder: the user's configuration folder + the identifier. Not
// created here.
std::filesystem::path data_dir();
// Creates the data folder with every missing parent, each made 0700 by its
// mkdir (never opened wider first, whatever the umask); an existing folder
// is left as it is. Answers 0, or the error number.
int make_data_dir();
// The older identity's data folder, under the same base.
std::filesystem::path older_data_dir();
// The application's cache folder: the user's cache folder + the identifier.
std::filesystem::path cache_dir();
// Web-site data of the window (local storage).
std::filesystem::path web_data_dir();

// "HOME", else "USERPROFILE", else the empty text.
std::string home_folder();

}  // namespace tarnel::folders
