#pragma once
// One transfer carried out: the plan, the totals, then each folder made and
// each file copied in plan order (small SFTP files several at a time),
// over SFTP on the connection's shared session or over FTP on a control
// connection of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfert/plan.hpp"
#include "transfert/records.hpp"

namespace tarnel {

class App;

inline constexpr const char* kUnknownProtocol = "Protocole inconnu";

// Nothing on success, else the error text ("Transfert annulé" when the
// cancel flag stopped it). The record gets its totals, state "en_cours",
// `current` and `files_done`; `control.done` counts the bytes.
std::optional<std::string> transfer_worker(App& app, const std::string& protocol, std::uint32_t conn, bool upload,
                                           const std::vector<Source>& sources, const std::string& target,
                                           SharedTransfer& record, TransferControl& control);

// Sets the totals of the plan and the state "en_cours".
void transfer_en_cours(SharedTransfer& record, const std::vector<TransferItem>& plan);

}  // namespace tarnel
