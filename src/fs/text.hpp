#pragma once
// Text decoding and encoding of files opened in the editor, shared by the
// local, SFTP and FTP back ends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/records.hpp"

namespace tarnel::fs {

inline constexpr std::uint64_t kEditorLimit = 20971520;    // 20 MiB
inline constexpr std::uint64_t kPreviewLimit = 104857600;  // 100 MiB
inline constexpr std::uint64_t kExtractWindow = 1048576;   // 1 MiB
inline constexpr std::size_t kBinarySpan = 8000;

inline constexpr const char* kBinaryText = "Fichier binaire : ouverture refusée.";
inline constexpr const char* kPreviewTooBigText =
    "Fichier trop gros pour l'aperçu (plus de 100 Mo) : ouvrez-le avec une autre application.";

// "TROP_GROS:" followed by the size in decimal, or alone without a size.
std::string too_big_marker(std::optional<std::uint64_t> size = std::nullopt);

// The editor's view of a file's bytes: refused over 20 MiB ("TROP_GROS:") or
// when a NUL byte lies in the first 8000 bytes (binary); otherwise UTF-8 when
// valid, else Latin-1 (each byte the character of the same code). Throws
// CommandError with the refusal.
FileContent decode_text(std::string bytes, std::uint64_t mtime);

// The bytes to write for the editor's text: Latin-1 when `encoding` is
// exactly "latin-1" (a character above U+00FF throws CommandError naming it),
// UTF-8 for any other value.
std::string encode_content(const std::string& content, const std::string& encoding);

// Cuts a window of a file to whole lines: for the tail (`fin`), drops
// everything up to and including the first line feed; for the head, drops
// everything after the last line feed. A window without a line feed stays
// whole.
void cut_to_lines(std::string& window, bool fin);

// Decodes a (cut) window into the record of an extract; throws CommandError
// with the binary refusal.
FilePart decode_part(std::string window, std::optional<std::uint64_t> size, bool fin);

}  // namespace tarnel::fs
