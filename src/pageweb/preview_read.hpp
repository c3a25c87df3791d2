#pragma once
// Reads made for previews of a document (the images of a Markdown preview and
// of its print form): only regular files inside the document's root folder on
// its back end, links resolved, within the viewers' size limit.
#include <cstdint>
#include <string>

#include "apercu/emplacement.hpp"

namespace tarnel {
class App;
}  // namespace tarnel

namespace tarnel::sftp {
class SftpClient;
}

namespace tarnel::pageweb {

// The bytes of `path` on a server when the server resolves it to a regular
// file inside `root` (resolved too) of at most `limit` bytes; throws the
// refusal before opening anything outside the root.
std::string sftp_read_inside(sftp::SftpClient& c, const std::string& root, const std::string& path,
                             std::uint64_t limit, const char* too_big);

// The same on any back end, with the viewers' limit.
std::string preview_read(App& app, const Emplacement& where, const std::string& root, const std::string& path);

}  // namespace tarnel::pageweb
