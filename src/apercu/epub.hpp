#pragma once
// The EPUB reader: a book unpacked into a folder of its own, and a reading
// page beside it ("Lecture.html") with the table of contents on the left and
// one chapter at a time in a frame.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::apercu {

inline constexpr const char* kReadingPage = "Lecture.html";

// "&", "<", ">" and the double quote as entities, in that order; the
// apostrophe stays.
std::string html_escape(std::string_view text);

// The heading of a chapter: the first non-empty of its first "h1", "h2",
// "h3" and "title" elements (any namespace), its texts joined and its white
// space collapsed to single spaces. None when the text is not well-formed XML
// or has no such heading.
std::optional<std::string> chapter_title(std::string_view xml);

// The most a book may take once unpacked.
inline constexpr std::uint64_t kBookLimit = 1ull << 30;
inline constexpr const char* kBookTooLargeText =
    "Livre trop volumineux pour l'aperçu (plus de 1 Go une fois décompressé).";

// Unpacks the EPUB file `book` into "livre" inside `out` (an existing folder)
// and writes the reading page there. Answers the page's path relative to
// `out` ("Lecture.html"); throws CommandError with the text the user sees.
// Only the parts of the book inside "livre" are ever read back. A book whose
// members add up to more than `limit` bytes fails with kBookTooLargeText and
// leaves no "livre" behind.
std::string epub_to_html(const std::filesystem::path& book, const std::filesystem::path& out,
                         std::uint64_t limit = kBookLimit);

// The reading page with its placeholders: "{title}" (twice) and "{list}".
std::string_view reading_page_template();

}  // namespace tarnel::apercu
