// The FTP commands of the page. Each body runs on the blocking pool: a file
// command finds its session and runs one operation under the session's lock.
#include <cstring>
#include <exception>

#include "fs/text.hpp"
#include "ftp/cert_pins.hpp"
#include "ftp/file_ops.hpp"
#include "ftp/ftps.hpp"
#include "ftp/listing.hpp"
#include "import/clients.hpp"
#include "import/passwords.hpp"
#include "lib/app.hpp"
#include "lib/commands.hpp"

namespace tarnel {

namespace {

using ftp::FtpError;
using ftp::FtpErrorKind;
using ftp::TlsMode;

// Shown for a TLS refusal that reaches the user; connect lets one through only when the client's
// mode was already stored, because an undetermined mode retries in plain FTP instead.
constexpr const char* kTlsNowRefusedText =
    "Le serveur refuse désormais le FTPS. Repasser ce client en FTP simple dans ses réglages.";

Ftps& ftps(Call& c) { return c.app.state<Ftps>(); }
// Argument 0 of every connection command is the u32 "conn" id, narrowed from the generic unsigned
// getter.
std::uint32_t conn_id(Call& c) { return static_cast<std::uint32_t>(c.args.uint(0)); }
std::shared_ptr<FtpSession> session(Call& c) { return ftp::ftp_session(ftps(c), conn_id(c)); }

// The text of a failed opening; `typed`: the password came with the call.
std::string connect_error_text(const FtpError& e, bool typed) {
  // Three kinds become short marker texts rather than sentences; Other falls through to the
  // general message after the switch.
  switch (e.kind()) {
    case FtpErrorKind::TlsRefused: return kTlsNowRefusedText;
    case FtpErrorKind::CertificateRefused: {
      std::string text = e.what();
      const std::size_t prefix = std::strlen(ftp::kCertificateRefusedPrefix);
      // The prefix is stripped only when the text starts with it, then "CERTIFICAT:" goes in
      // front: kCertificateRefusedPrefix followed by a detail gives "CERTIFICAT:" plus that
      // detail.
      if (text.compare(0, prefix, ftp::kCertificateRefusedPrefix) == 0) text.erase(0, prefix);
      return "CERTIFICAT:" + text;
    }
    // A refused typed password and a refused stored one get different markers, so the caller can
    // tell which password failed.
    case FtpErrorKind::CredentialsRefused: return typed ? "MOT_DE_PASSE_REFUSE" : "MOT_DE_PASSE";
    case FtpErrorKind::Other: break;
  }
  return "Connexion FTP impossible : " + ftp::ftp_error_text(e);
}

Json connect(const std::string& client_id, const std::optional<std::string>& typed, Ftps& state) {
  auto client = find_client(client_id);
  if (!client) throw CommandError("Client introuvable");
  // Password order: the typed one, else the stored one, else MOT_DE_PASSE before any network
  // access.
  std::string password;
  if (typed) {
    password = *typed;
  } else if (auto stored = client_password(client->id)) {
    password = *stored;
  } else {
    throw CommandError("MOT_DE_PASSE");
  }
  auto stored_mode = ftp::parse_tls_mode(client->ftp_tls);

  ftp::FtpSettings settings;
  settings.client_id = client->id;
  settings.label = client->name;
  settings.host = client->host;
  settings.user = client->user;
  settings.password = std::move(password);
  settings.port = client->port;
  // An empty stored_mode starts at Verifie and keeps stored_mode empty, which is what allows the
  // plain fallback and the mode save below.
  settings.tls = stored_mode.value_or(TlsMode::Verifie);
  // Only the unverified mode uses a pin: an existing one is loaded here, otherwise the first
  // connection's fingerprint becomes the pin below.
  if (settings.tls == TlsMode::SansVerif) settings.cert_pin = ftp::cert_pin(client->id);

  // A mode not determined yet tries TLS first. A server that refuses it
  // gets plain FTP on a new connection: the refusal comes before the login,
  // so the password has not gone out on the first one. A mode the user or an
  // earlier connection determined never falls back.
  std::unique_ptr<ftp::Connection> connection;
  try {
    try {
      connection = ftp::ftp_open(settings);
    } catch (const FtpError& e) {
      if (stored_mode || e.kind() != FtpErrorKind::TlsRefused) throw;
      settings.tls = TlsMode::Aucun;
      connection = ftp::ftp_open(settings);
    }
  } catch (const FtpError& e) {
    // Failures of both attempts end here, so a failed plain retry reports its own error, not the
    // TLS refusal.
    throw CommandError(connect_error_text(e, typed.has_value()));
  }

  // Failures to store are not the connection's: it works.
  try {
    // Saved only when undetermined, so the mode that worked (Verifie, or Aucun after the fallback)
    // is fixed for later connections.
    if (!stored_mode) save_client_ftp_tls(client->id, std::string(ftp::tls_mode_text(settings.tls)));
    if (settings.tls == TlsMode::SansVerif && !settings.cert_pin) {
      settings.cert_pin = connection->certificate_fingerprint();
      ftp::set_cert_pin(client->id, *settings.cert_pin);
    }
  } catch (const std::exception&) {
  }
  // The typed password is stored only after the connection opened, so a refused one never replaces
  // the stored password.
  if (typed) {
    try {
      set_client_password(client->id, *typed);
    } catch (const std::exception&) {
    }
  }

  // Taken before settings is moved into the session.
  std::string tls(ftp::tls_mode_text(settings.tls));
  auto s = std::make_shared<FtpSession>();
  s->settings = std::move(settings);
  s->connection = std::move(connection);
  // The root is resolved before the session is added, so if ftp_root throws, the session is never
  // registered and no id is returned.
  auto root = ftp::ftp_root(*s, client->path);
  auto id = ftp::add_ftp_session(state, std::move(s));
  Json j = Json::object();
  j["conn"] = id;
  j["root"] = root;
  j["tls"] = tls;
  return j;
}

}  // namespace

// Every command runs on the pool; page arguments are indexed in the order listed, so conn is 0 and
// path is 1 where both appear.
void register_ftp_commands(CommandTable& t) {
  const auto app = Param::shell("app");
  const auto state = Param::shell("Ftps");
  const auto conn = Param::page("conn", "u32");
  const auto path = Param::page("path", "s");

  t.add({"ftp_connect", {Param::page("clientId", "s"), Param::page("password", "?s"), app, state},
         Shape::AsyncPool,
         [](Call& c) -> Result { return connect(c.args.text(0), c.args.opt_text(1), ftps(c)); }});

  t.add({"ftp_disconnect", {conn, state}, Shape::AsyncPool, [](Call& c) -> Result {
           // An unknown id returns null without error, so a second disconnect does not fail.
           if (auto s = ftp::remove_ftp_session(ftps(c), conn_id(c))) ftp::ftp_close(*s);
           return Json(nullptr);
         }});

  t.add({"ftp_list", {conn, path, state}, Shape::AsyncPool, [](Call& c) -> Result {
           // Returned as JSON text built by entries_json_text rather than as a Json value.
           return JsonText{fs::entries_json_text(ftp::ftp_list(*session(c), c.args.text(1)))};
         }});

  t.add({"ftp_read", {conn, path, state}, Shape::AsyncPool,
         [](Call& c) -> Result { return fs::to_json(ftp::ftp_read(*session(c), c.args.text(1))); }});

  t.add({"ftp_read_part", {conn, path, Param::page("fin", "b"), state}, Shape::AsyncPool,
         [](Call& c) -> Result {
           // The "fin" flag is argument 2, passed through as ftp_read_part's third parameter.
           return fs::to_json(ftp::ftp_read_part(*session(c), c.args.text(1), c.args.flag(2)));
         }});

  t.add({"ftp_read_bytes", {conn, path, state}, Shape::AsyncPool, [](Call& c) -> Result {
           auto bytes = ftp::ftp_read_bytes(*session(c), c.args.text(1));
           // The bytes are copied into a u8 vector for the Bytes result.
           return Bytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
         }});

  t.add({"ftp_write",
         {conn, path, Param::page("content", "s"), Param::page("encoding", "s"),
          Param::page("expectedMtime", "?u64"), state},
         Shape::AsyncPool, [](Call& c) -> Result {
           // Encoded first: a Latin-1 refusal comes before the connection.
           auto bytes = fs::encode_content(c.args.text(2), c.args.text(3));
           // A save that leaves something to tell answers it beside the time.
           std::string note;
           // Argument 4 is the optional expectedMtime; the write returns the new mtime and may
           // fill note.
           const auto mtime = ftp::ftp_write(*session(c), c.args.text(1), bytes, c.args.opt_uint(4), &note);
           if (note.empty()) return Json(mtime);
           return Json{{"mtime", mtime}, {"note", note}};
         }});

  t.add({"ftp_create_file", {conn, path, state}, Shape::AsyncPool, [](Call& c) -> Result {
           ftp::ftp_create_file(*session(c), c.args.text(1));
           return Json(nullptr);
         }});

  t.add({"ftp_create_dir", {conn, path, state}, Shape::AsyncPool, [](Call& c) -> Result {
           ftp::ftp_create_dir(*session(c), c.args.text(1));
           return Json(nullptr);
         }});

  t.add({"ftp_rename", {conn, Param::page("from", "s"), Param::page("to", "s"), state}, Shape::AsyncPool,
         [](Call& c) -> Result {
           // Argument 1 is the source path and argument 2 the target path.
           ftp::ftp_rename(*session(c), c.args.text(1), c.args.text(2));
           return Json(nullptr);
         }});

  t.add({"ftp_delete", {conn, path, state}, Shape::AsyncPool, [](Call& c) -> Result {
           ftp::ftp_delete(*session(c), c.args.text(1));
           return Json(nullptr);
         }});
}

}  // namespace tarnel
