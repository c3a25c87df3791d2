#pragma once
// Every area adds its rows to the command table through one function; the
// composition root (app/) calls each of them.
#include "lib/command.hpp"

namespace tarnel {

// One per area.
void register_core_commands(CommandTable& table);
void register_appcore_commands(CommandTable& table);
void register_fs_commands(CommandTable& table);
void register_clients_commands(CommandTable& table);
void register_sftp_commands(CommandTable& table);
void register_ftp_commands(CommandTable& table);
void register_pageweb_commands(CommandTable& table);
void register_apercu_commands(CommandTable& table);
void register_quicklook_commands(CommandTable& table);
void register_pty_commands(CommandTable& table);
void register_sshterm_commands(CommandTable& table);
void register_search_commands(CommandTable& table);
void register_panneaux_commands(CommandTable& table);
void register_mcp_commands(CommandTable& table);
void register_archive_commands(CommandTable& table);
void register_transfert_commands(CommandTable& table);
void register_copy_commands(CommandTable& table);

}  // namespace tarnel
