#pragma once
// What dragging files out of the window needs of the core: the drag image,
// written once into the cache folder, and a fresh folder for the local
// copies of remote items.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnel {

// The PNG held by the program.
std::string_view drag_icon_bytes();

// The path of "glisser-icone.png" in the cache folder; writes the image when
// the file is missing and never replaces one that is there. Throws
// CommandError with the system's text.
std::filesystem::path drag_icon_path();

// Creates a new folder under "glisser" in the cache folder, named by
// `millis`; when that name is taken, "<millis>-1", "<millis>-2", ... so that
// two fetches never share a folder. Throws CommandError with the system's
// text.
std::filesystem::path new_fetch_folder(std::uint64_t millis);

}  // namespace tarnel
