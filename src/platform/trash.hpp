#pragma once
// The user's trash (freedesktop trash through GIO): files and folders moved
// there can be restored; nothing is deleted for good.
#include <optional>
#include <string>

namespace tarnel::trash {

// Moves the file or folder (with its content) to the trash. Returns the
// trash facility's error text on failure, for example when the file system
// has no trash (another mount without a trash folder, a tmpfs).
std::optional<std::string> move_to_trash(const std::string& path);

}  // namespace tarnel::trash
