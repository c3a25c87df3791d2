#pragma once
// Kept copies: the old bytes of a file on a server, taken before that file is
// written in place (where the server leaves no other way to replace it), so
// that a failure or a cancel can put them back.
//
// They live in a private store of the program's data folder, "copies-gardees"
// (the folder 0700, each copy 0600, both made with that mode, never widened
// afterwards), out of every folder the user browses. A copy is held (an
// exclusive flock) while the write it guards is in flight. It goes once the
// new content is whole or the old one is back on the server; it stays, and
// the error that ends the write names it, when the put-back failed. Nothing
// removes a copy on its own: it may be the only one of that content left.
//
// The store is bounded: a new copy is refused while it holds kMaxKeptCopies
// copies or kMaxKeptBytes bytes, and a write that would take the copies
// past kMaxKeptBytes is refused. The store is counted, and each copy
// written, under a lock on the store that every running copy of the program
// respects, so copies filled at once share the room. A refused copy means
// no write in place: the caller says so rather than writing without one.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/posix.hpp"

namespace tarnel::fs {

inline constexpr std::size_t kMaxKeptCopies = 1000;
inline constexpr std::uint64_t kMaxKeptBytes = 4ull * 1024 * 1024 * 1024;

// The store: "copies-gardees" in the data folder (not created here).
std::filesystem::path kept_copies_dir();

class KeptCopy {
 public:
  // A new empty copy in the store (the store made on the way), held while
  // this object lives. `remote_name` is the last name of the file it guards:
  // its letters, digits, dots, hyphens and underscores (at most 80 of them)
  // follow a random part in the copy's name, for a user who looks into the
  // store. Throws CommandError: the store is full, or the system refuses it.
  explicit KeptCopy(std::string_view remote_name);
  // Drops the copy unless it was kept.
  ~KeptCopy();
  KeptCopy(const KeptCopy&) = delete;
  KeptCopy& operator=(const KeptCopy&) = delete;

  // The copy, open for reading and writing (its writes go through write()).
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // The bytes written so far.
  std::uint64_t size() const { return size_; }

  // Appends bytes. Throws CommandError with the system's text, or the
  // store-full text once the copy would pass the room it was given.
  void write(std::string_view bytes);
  // Flushes the copy to the device: done before the file it guards is
  // emptied.
  void flush();
  // Reads up to `n` bytes at `offset`; 0 at the end. Throws the system's text.
  std::size_t read_at(std::uint64_t offset, char* buf, std::size_t n) const;

  // The write it guarded is over (the new content whole, or the old one put
  // back): the copy goes.
  void drop();
  // The old content could not be put back: the copy stays in the store.
  // Returns its path.
  std::string keep();

 private:
  std::string path_;
  UniqueFd store_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  bool open_ = true;
};

}  // namespace tarnel::fs
