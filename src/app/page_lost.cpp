/*
 * Tears down what a lost main page held. Local terminals are killed and remote ones told to end,
 * with each table emptied under its own lock, and panel runs are stopped. Then the SFTP and FTP
 * connections that no assistant session uses are picked out. FTP sessions are taken out of their
 * table at once, while SFTP ones are closed by id. Both kinds of closing run in one task on the
 * blocking pool, after a summary line on the error stream.
 */
#include "app/page_lost.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <vector>

#include "ftp/file_ops.hpp"
#include "ftp/ftps.hpp"
#include "lib/app.hpp"
#include "lib/runtime.hpp"
#include "mcp/mcp_state.hpp"
#include "panneaux/runner.hpp"
#include "pty/ptys.hpp"
#include "sftp/sftps.hpp"
#include "sshterm/ssh_terms.hpp"

namespace tarnel {
namespace {

bool held(const std::vector<Emplacement>& places, Emplacement::Kind kind, std::uint32_t id) {
  // True when any of the assistant's places has this kind and this connection id.
  return std::any_of(places.begin(), places.end(),
                     [&](const Emplacement& e) { return e.kind == kind && e.conn == id; });
}

}  // namespace

void end_lost_page_holdings(App& app) {
  std::size_t terminals = 0, remote_terminals = 0;
  {
    auto& ptys = app.state<Ptys>();
    std::lock_guard lock(ptys.mutex);
    for (auto& [id, term] : ptys.terms) term->kill();
    // Counted before clearing, for the summary line.
    terminals = ptys.terms.size();
    ptys.terms.clear();
  }
  {
    // Queued for the connections' threads: nothing here waits on the network.
    auto& terms = app.state<SshTerms>();
    std::lock_guard lock(terms.mutex);
    for (auto& [id, term] : terms.terms) {
      term->channel->send_eof();
      term->channel->close();
    }
    remote_terminals = terms.terms.size();
    terms.terms.clear();
  }
  panneaux::stop_runs();

  // The assistant's places are read once, before the connection tables are scanned, so each table
  // is checked against the same list.
  auto places = app.state<Mcp>().sessions->places();
  std::vector<std::uint32_t> sftp_ids, ftp_ids;
  {
    auto& sftps = app.state<Sftps>();
    std::lock_guard lock(sftps.mutex);
    for (const auto& [id, conn] : sftps.sessions) {
      // SFTP sessions stay in their table here; only their ids are kept for the later disconnect.
      if (!held(places, Emplacement::Kind::Sftp, id)) sftp_ids.push_back(id);
    }
  }
  std::vector<std::shared_ptr<FtpSession>> ftp_sessions;
  {
    auto& ftps = app.state<Ftps>();
    // The list is built in an immediately called lambda, so ftps.mutex is released before
    // remove_ftp_session runs for each id.
    for (std::uint32_t id : [&] {
           std::lock_guard lock(ftps.mutex);
           std::vector<std::uint32_t> ids;
           for (const auto& [id, s] : ftps.sessions) {
             if (!held(places, Emplacement::Kind::Ftp, id)) ids.push_back(id);
           }
           return ids;
         }()) {
      // A session already gone by then yields nothing and is not counted.
      if (auto s = ftp::remove_ftp_session(ftps, id)) ftp_sessions.push_back(std::move(s));
    }
  }
  std::cerr << "Page principale perdue : " << terminals << " terminal(aux) local(aux), " << remote_terminals
            << " terminal(aux) distant(s) et " << sftp_ids.size() + ftp_sessions.size()
            << " connexion(s) fermés" << std::endl;
  // With nothing to close, no task is queued.
  if (sftp_ids.empty() && ftp_sessions.empty()) return;
  // A disconnect waits for a reconnection in progress, a close for the
  // session's running job: both off the main thread.
  blocking_pool().spawn([&sftps = app.state<Sftps>(), sftp_ids, ftp_sessions] {
    for (std::uint32_t id : sftp_ids) {
      try {
        sftp::disconnect(sftps, id);
      } catch (const std::exception& e) {
        std::cerr << "Connexion SFTP " << id << " : " << e.what() << std::endl;
      }
    }
    for (const auto& s : ftp_sessions) {
      try {
        ftp::ftp_close(*s);
      } catch (const std::exception& e) {
        std::cerr << "Connexion FTP : " << e.what() << std::endl;
      }
    }
  });
}

}  // namespace tarnel
