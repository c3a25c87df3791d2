// The remote terminal commands of the page.
#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "lib/runtime.hpp"
#include "sftp/sftps.hpp"
#include "sshterm/ssh_terms.hpp"

namespace tarnel {

namespace {

using sshterm::SshTerm;

constexpr const char* kTermClosedText = "Terminal fermé";
constexpr std::size_t kWritePiece = 8192;

std::uint16_t u16(const Call& c, std::size_t i) { return static_cast<std::uint16_t>(c.args.uint(i)); }
std::uint32_t u32(const Call& c, std::size_t i) { return static_cast<std::uint32_t>(c.args.uint(i)); }

// The terminal of an id, for a write or a window change on a channel that is
// still there.
std::shared_ptr<SshTerm> live_term(SshTerms& terms, std::uint32_t id) {
  std::shared_ptr<SshTerm> term;
  {
    std::lock_guard lock(terms.mutex);
    auto it = terms.terms.find(id);
    if (it == terms.terms.end()) throw CommandError(kTermClosedText);
    term = it->second;
  }
  if (auto why = term->output->closed()) throw CommandError(*why);
  return term;
}

Json open(App& app, const Call& c) {
  auto& sftps = app.state<Sftps>();
  auto& terms = app.state<SshTerms>();
  auto conn = u32(c, 0);
  int cols = u16(c, 1);
  int rows = u16(c, 2);
  auto dir = c.args.opt_text(3);

  auto output = std::make_shared<sshterm::Output>(app);
  auto channel = sftp::with_sftp_session(app, sftps, conn, [&](const std::shared_ptr<sftp::SftpLink>& link) {
    return link->ssh->open_channel(output, sftp::after(sftp::limits().request));
  });
  // A request the server refuses does not end the terminal while the channel
  // and its connection live (the shell then runs without a terminal, or not
  // at all and the channel closes); a request that cannot be sent does.
  auto send = [&](const std::function<void(sftp::Deadline)>& request) {
    try {
      request(sftp::after(sftp::limits().request));
    } catch (const sftp::SshError& e) {
      if (output->closed() || channel->connection()->is_closed() || std::string(e.what()) == "Timeout") {
        throw CommandError(e.what());
      }
    }
  };
  send([&](sftp::Deadline d) { channel->request_pty("xterm-256color", cols, rows, d); });
  auto line = sshterm::shell_cd_line(dir);
  send([&](sftp::Deadline d) {
    if (line) channel->request_exec(*line, d);
    else channel->request_shell(d);
  });

  auto id = terms.next_id.fetch_add(1) + 1;
  {
    std::lock_guard lock(terms.mutex);
    terms.terms[id] = std::make_shared<SshTerm>(SshTerm{channel, output});
  }
  output->start(id);
  return Json(id);
}

}  // namespace

void register_sshterm_commands(CommandTable& t) {
  const auto state = Param::shell("SshTerms");
  const auto id = Param::page("id", "u32");
  const auto cols = Param::page("cols", "u16");
  const auto rows = Param::page("rows", "u16");

  t.add({"ssh_term_open",
         {Param::page("conn", "u32"), cols, rows, Param::page("dir", "?s"), Param::shell("app"),
          Param::shell("Sftps"), state},
         Shape::Async, [](Call& c) -> Result { return open(c.app, c); }});

  // Inline on the main thread, where the page's calls arrive in order: the
  // body only queues the bytes for the connection's thread, and two keystrokes
  // sent one after the other must reach the shell in that order (two tasks
  // could run the other way round).
  t.add({"ssh_term_write", {id, Param::page("data", "s"), state}, Shape::Sync, [](Call& c) -> Result {
           auto term = live_term(c.app.state<SshTerms>(), u32(c, 0));
           auto data = c.args.text(1);
           for (std::size_t at = 0; at < data.size(); at += kWritePiece) {
             term->channel->write(data.substr(at, kWritePiece));
           }
           return Json(nullptr);
         }});

  // The page's emulator has taken `bytes` more bytes of the terminal's
  // output: the channel is read again once little enough waits. An id that
  // has gone is no error.
  t.add({"ssh_term_ack", {id, Param::page("bytes", "u32"), state}, Shape::Sync, [](Call& c) -> Result {
           auto& terms = c.app.state<SshTerms>();
           std::shared_ptr<SshTerm> term;
           {
             std::lock_guard lock(terms.mutex);
             auto it = terms.terms.find(u32(c, 0));
             if (it == terms.terms.end()) return Json(nullptr);
             term = it->second;
           }
           if (term->output->acknowledge(c.args.uint(1))) term->channel->resume();
           return Json(nullptr);
         }});

  // Inline too: the last size the page sends is the one the server keeps
  // (two tasks could hand the sizes over the other way round).
  t.add({"ssh_term_resize", {id, cols, rows, state}, Shape::Sync, [](Call& c) -> Result {
           auto term = live_term(c.app.state<SshTerms>(), u32(c, 0));
           term->channel->change_pty_size(u16(c, 1), u16(c, 2));
           return Json(nullptr);
         }});

  // End-of-file then close, both queued for the connection's thread: the lock
  // is never held while the network is waited on. Inline, so that they come
  // after the writes and window changes the page sent before.
  t.add({"ssh_term_close", {id, state}, Shape::Sync, [](Call& c) -> Result {
           auto& terms = c.app.state<SshTerms>();
           std::shared_ptr<SshTerm> term;
           {
             std::lock_guard lock(terms.mutex);
             auto it = terms.terms.find(u32(c, 0));
             if (it == terms.terms.end()) return Json(nullptr);
             term = std::move(it->second);
             terms.terms.erase(it);
           }
           term->channel->send_eof();
           term->channel->close();
           // The last hold on a connection whose client went away ends it,
           // which waits for its thread: not on the main thread.
           task_runtime().spawn([term = std::move(term)]() mutable { term.reset(); });
           return Json(nullptr);
         }});
}

}  // namespace tarnel
