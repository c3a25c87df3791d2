#pragma once
// The commands that panels run: a program and its words, no shell, in a
// folder, with additions to the environment, an optional input text and a
// time limit.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.hpp"

namespace tarnel::panneaux {

struct Lancement {
  std::string dossier;                   // working folder, "~" and "~/" expanded
  std::vector<std::string> commande;     // the program, then its arguments
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_text;  // none: the null device
  std::uint64_t delai_s = 30;            // 0 counts as 1, above 3600 as 3600
};

// The search path for programs: the core's "PATH" as it was at the first
// run, kept for the life of the process ("" when missing or not UTF-8).
const std::string& kept_search_path();

// The program that a first word names: "~..." or absolute through
// expand_tilde, a word with "/" joined to `dossier` (neither checked), else
// the first regular file of that name in the folders of `search_path` (split
// at ":"). Throws CommandError "Commande introuvable : {word}".
std::string resoudre_programme(const std::string& word, const std::string& dossier,
                               const std::string& search_path);

// Runs the command and answers its ResultatCommande {code, sortie, erreurs,
// duree_ms, delai_depasse}. Throws CommandError.
Json lancer(const Lancement& l, const std::string& search_path);

// Ends every run in progress: each program is killed and reaped, and its
// run fails with "Commande arrêtée". Later runs are not affected.
void stop_runs();

}  // namespace tarnel::panneaux
