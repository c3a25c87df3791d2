/*
 * Fills the one command table that assemble passes in from app.commands(), calling each area's
 * registration function once, in the order listed.
 */
#include "app/setup.hpp"
#include "lib/commands.hpp"

namespace tarnel {

void register_all_commands(CommandTable& table) {
  register_core_commands(table);
  register_appcore_commands(table);
  register_fs_commands(table);
  register_clients_commands(table);
  register_sftp_commands(table);
  register_ftp_commands(table);
  register_pageweb_commands(table);
  register_apercu_commands(table);
  register_quicklook_commands(table);
  register_pty_commands(table);
  register_sshterm_commands(table);
  register_search_commands(table);
  register_panneaux_commands(table);
  register_mcp_commands(table);
  register_archive_commands(table);
  register_transfert_commands(table);
  register_copy_commands(table);
}

}  // namespace tarnel
