#pragma once
// Real FTP peers for the FTP tests, on 127.0.0.1: pyftpdlib (plain or
// explicit TLS, with switches), vsftpd (strict TLS, LIST only) and a scripted
// server for replies real servers never send. Each process is stopped by its
// own id when its object goes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ftp/ftps.hpp"
#include "peers.hpp"

namespace tarnel::test {

// Certificates made once per test program with the openssl tool. The test
// CA is the only one trusted (SSL_CERT_FILE points at it).
struct Certs {
  std::filesystem::path dir;
  std::filesystem::path ca;                    // the throw-away CA
  std::filesystem::path signed_cert, signed_key;  // by the CA, for 127.0.0.1
  std::filesystem::path self_cert, self_key;   // self-signed, for 127.0.0.1
  std::filesystem::path other_cert, other_key; // by the CA, for other.example
  static const Certs& get();
};

// "AB:CD:…" SHA-256 fingerprint of a PEM certificate, from the openssl tool.
std::string fingerprint_of(const std::filesystem::path& cert);

// Every regular file under a local folder, as "relative path=content"
// (nothing when the folder is missing).
std::set<std::string> files_under(const std::filesystem::path& dir);

// Settings for a server on 127.0.0.1.
ftp::FtpSettings loopback_settings(std::uint16_t port, const std::string& user, const std::string& password,
                                   ftp::TlsMode mode);
// A session that is not connected yet.
std::shared_ptr<FtpSession> session_for(const ftp::FtpSettings& s);

class Pyftpd {
 public:
  struct Options {
    std::string tls = "none";  // "none", "signed", "self", "other"
    bool require = false;
    bool no_mlsd = false;
    bool dos_list = false;
    bool no_size = false;
    bool no_mdtm = false;
    int mdtm_after = 0;  // the first N MDTM commands refused, later ones answered
    int drop_transfers = 0;  // the control connection closed on the first N RETR or STOR
    int login_reply = 0;
    int auth_reply = 0;
    double idle_timeout = 0;
    int throttle = 0;  // bytes per second sent on plain data connections
    bool log_connects = false;  // a "CONNECT" line in commands() per control connection
    std::string fault;  // misbehaviours of the script's --fault, joined by ","
    std::string rnto_refused_from;  // RNTO of names with these suffixes (joined by ",") refused
    std::string drop_at_rnto_to;    // RNTO onto a name with this suffix renames, then drops the connection
    long fsize = -1;    // the largest file the server may write (a full disk)
    int cut_stors = 0;  // the control connection closed in the middle of the first N STOR
    long clock_behind = 0;  // seconds the server's clock is late: what it writes takes that clock's time
  };
  Pyftpd();
  explicit Pyftpd(const Options& o);
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  // The commands received so far, in order.
  std::vector<std::string> commands() const;
  // The next event line of the server ("idle-closed"); empty after 20 s.
  std::string next_event() { return proc_->read_line(20000); }
  ftp::FtpSettings settings(ftp::TlsMode mode) const;

 private:
  std::filesystem::path root_, log_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> proc_;
};

class Vsftpd {
 public:
  // `writable`: anonymous users may upload, make folders, rename and delete
  // in folders the ftp account owns (chown_to_ftp).
  explicit Vsftpd(bool writable = false);
  // Why vsftpd cannot run here (it starts only as root), or empty: a test
  // asks before it makes one and skips with the reason.
  static std::string unavailable();
  // Gives a file or a tree under the root to the account of anonymous
  // sessions, so that they may change it.
  static void chown_to_ftp(const std::filesystem::path& p);
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }  // the anonymous root
  std::string log() const;
  ftp::FtpSettings settings() const;

 private:
  std::filesystem::path dir_, root_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> proc_;
};

class ScriptedFtpd {
 public:
  explicit ScriptedFtpd(const std::vector<std::string>& args);
  std::uint16_t port() const { return port_; }
  std::string next_event() { return proc_->read_line(20000); }
  ftp::FtpSettings settings() const;
  // Writes raw bytes to a fresh file for --greeting, --mlsd or --list.
  static std::string bytes_file(const std::string& data);

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> proc_;
};

}  // namespace tarnel::test
