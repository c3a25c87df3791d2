#pragma once
// Command panels: the panel folder, the panel files in it, and the documents
// and logs that a panel shows.
//
// A panel file is a regular file directly in the panel folder whose
// extension is exactly "json"; the core hands its text to the page as it
// stands. New panel files are named after a title reduced to letters, digits
// and "-", so a name never leaves the panel folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.hpp"

namespace tarnel::panneaux {

// "~" and a leading "~/" replaced by the home folder; anything else, "~name"
// included, unchanged.
std::string expand_tilde(const std::string& path);

// The path of a file that a panel names: `fichier` alone (tilde expanded)
// when it begins with "~" or "/", else joined to the expanded `dossier`. An
// empty `fichier` gives the folder followed by one "/".
std::string resoudre_chemin(const std::string& dossier, const std::string& fichier);

// The panel folder, created with its parents when missing. Throws
// CommandError with the system's text.
std::filesystem::path dossier_panneaux();

struct PanneauFichier {
  std::string chemin;
  std::string texte;
};
Json to_json(const PanneauFichier& p);

// The panel files, sorted by path (UTF-8 bytes). Entries that are not regular
// files, cannot be read or are not UTF-8 are left out.
std::vector<PanneauFichier> panneaux_liste();

// What panneau_lire answers of a file at most, in bytes.
inline constexpr std::size_t kReadShown = 64 * 1024;

// The file's text with invalid UTF-8 replaced, or its last `lignes` lines.
// Past kReadShown bytes a document gives its first bytes followed by a line
// "… {} octets non affichés" (the bytes left out), and a log the whole
// lines of its last bytes under that line (the bytes before them). A missing
// file (or folder on its path) gives "". Throws CommandError "{path} :
// {system text}" on any other failure.
std::string panneau_lire(const std::string& dossier, const std::string& fichier,
                         std::optional<std::uint64_t> lignes);

// The last `n` lines of `bytes` by the panel rule: line feeds at the end are
// dropped, lines end at a line feed (with a carriage return before it), a
// carriage return at the very end stays; joined with "\n". Bytes, not yet
// decoded.
std::string last_lines(std::string_view bytes, std::uint64_t n);

// The file-name base for a panel title: letters (Unicode Alphabetic) and
// numbers (general category N) kept, every other character "-", the whole
// lower-cased; "panneau" when nothing but "-" is left.
std::string panneau_slug(const std::string& nom);

// Writes `texte` into a new panel file named after `nom` ("{slug}.json",
// then "{slug}-2.json", ...) and answers its path. The file gets its name
// only once whole (a temporary file renamed without replacing anything).
// Throws CommandError with the system's text.
std::string panneau_creer(const std::string& nom, const std::string& texte);

}  // namespace tarnel::panneaux
