#pragma once
// The commands that panels run: a program and its words, no shell, in a
// folder, with additions to the environment, an optional input text and a
// time limit. Of each output the first and last kOutputKept bytes are kept;
// what lies between is read and counted, never held.
#include <cstddef>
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
  std::uint64_t run = 0;                 // what register_run answered; 0: none yet
};

// Bytes kept at each end of each output of a run.
inline constexpr std::size_t kOutputKept = std::size_t{1} << 20;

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
// duree_ms, delai_depasse} once the program itself has ended, with what it
// wrote until then. What it left running in its process group (a command
// that started something in the background) is ended with that group at the
// time limit, or earlier by stop_run or stop_runs. An output longer than twice kOutputKept bytes
// keeps its first bytes in `sortie` (or `erreurs`) and adds "sortie_omis"
// (or "erreurs_omis", the count of bytes left out) and "sortie_fin" (or
// "erreurs_fin", its last bytes); a character the cuts split counts as left
// out. Throws CommandError; a run ended by stop_run or stop_runs fails with
// "Commande arrêtée".
Json lancer(const Lancement& l, const std::string& search_path);

// Registers a run before it starts, under the number `page_id` that the
// page gave it (none: it can only be ended by stop_runs), and answers the
// value for Lancement::run. Taken when the request arrives, in order, so a
// stop_run sent after the request finds the run even before it has started.
// The run leaves the register when lancer returns.
std::uint64_t register_run(std::optional<std::uint64_t> page_id);

// Ends the runs in progress that the page numbered `page_id` (its card was
// removed), and what those that have answered left running: each program's
// group is killed and the program reaped. No run of that number: nothing.
void stop_run(std::uint64_t page_id);

// Ends every run in progress: each program is killed and reaped, and its
// run fails with "Commande arrêtée"; what answered runs left running is
// killed too. Later runs are not affected.
void stop_runs();

}  // namespace tarnel::panneaux
