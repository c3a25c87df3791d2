#include "app/setup.hpp"
#include "ftp/ftps.hpp"
#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "lib/shell_state.hpp"
#include "mcp/mcp_state.hpp"
#include "pageweb/pages.hpp"
#include "pty/ptys.hpp"
#include "sftp/sftps.hpp"
#include "sshterm/ssh_terms.hpp"
#include "transfert/transfers.hpp"
#include "watch/watch.hpp"

namespace tarnel {

void assemble(App& app) {
  auto& s = app.states();
  s.add<Ptys>("Ptys");
  s.add<Mcp>("Mcp");
  // The window program registers its URI schemes and facilities here, between
  // the second and the third state.
  s.add<Sftps>("Sftps");
  s.add<SshTerms>("SshTerms");
  s.add<Ftps>("Ftps");
  s.add<Pages>("Pages");
  s.add<PrintJob>("PrintJob");
  s.add<Opened>("Opened");
  s.add<Transfers>("Transfers");
  s.add<Watch>("Watch");
  register_all_commands(app.commands());
}

}  // namespace tarnel
