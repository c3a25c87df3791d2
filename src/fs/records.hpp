#pragma once
// The file records that local, SFTP and FTP commands return to the page. Their
// JSON keys stand in the declared order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.hpp"

namespace tarnel::fs {

// One entry of a folder listing.
struct DirEntry {
  std::string name;  // last path component
  std::string path;  // the folder as the caller gave it, joined with the name
  bool is_dir = false;
};

// A whole file opened as text for the editor.
struct FileContent {
  std::string content;
  std::string encoding;  // "utf-8" or "latin-1"
  std::uint64_t mtime = 0;  // milliseconds since 1970
};

// The head or tail of a file too big for the editor.
struct FilePart {
  std::string content;
  std::string encoding;
  std::optional<std::uint64_t> size;  // of the whole file; none when unknown
  bool fin = false;  // true: the end of the file; false: its start
};

// An object with room for `n` keys. Growing an ordered object copies its
// values (its keys are const, so its elements cannot move), which would copy
// a large content once per key added after it.
inline Json object_with_room(std::size_t n) {
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(n);
  return j;
}

// The JSON text of a listing, an array of {"name", "path", "is_dir"},
// written entry by entry: a listing of a hundred thousand entries is no
// tree of values in memory, and crosses to the page in runs of entries.
inline std::string entries_json_text(const std::vector<DirEntry>& list) {
  std::string out;
  out.reserve(2 + list.size() * 48);
  out += '[';
  for (const auto& e : list) {
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    append_json_string(out, e.name);
    out += ",\"path\":";
    append_json_string(out, e.path);
    out += e.is_dir ? ",\"is_dir\":true}" : ",\"is_dir\":false}";
  }
  out += ']';
  return out;
}

// Taken by value: callers that hand over a temporary move a large content
// into the record instead of copying it.
inline Json to_json(FileContent c) {
  Json j = object_with_room(3);
  j["content"] = std::move(c.content);
  j["encoding"] = std::move(c.encoding);
  j["mtime"] = c.mtime;
  return j;
}

inline Json to_json(FilePart p) {
  Json j = object_with_room(4);
  j["content"] = std::move(p.content);
  j["encoding"] = std::move(p.encoding);
  j["size"] = p.size ? Json(*p.size) : Json(nullptr);
  j["fin"] = p.fin;
  return j;
}

}  // namespace tarnel::fs
