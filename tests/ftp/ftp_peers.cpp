/*
 * Starts real FTP peers as child processes for the tests and builds the settings that reach them.
 * Pyftpd turns each set Options field into a switch for a Python script and ScriptedFtpd passes
 * its arguments straight through; both then block until the script prints its port on its first
 * output line. Vsftpd instead picks free ports, writes a config file and waits until the control
 * port accepts. Certificates come from Certs::get, made once on first use by Pyftpd with TLS or by
 * Vsftpd, and they change SSL_CERT_FILE and SSL_CERT_DIR for the whole test program.
 */
#include "ftp_peers.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>

#include "test_support.hpp"

namespace fs = std::filesystem;

namespace tarnel::test {

namespace {

const char* kPython = "/usr/bin/python3";

// The scripts are read from the source tree named at build time, so the tests need that tree
// present when they run.
fs::path script(const char* name) { return fs::path(TARNEL_SOURCE_DIR) / "tests" / "ftp" / "peers" / name; }

// Any nonzero exit throws with openssl's captured output, so a failed certificate step ends the
// test that first asked for Certs.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (run_command(argv, &out) != 0) throw std::runtime_error("openssl failed: " + out);
}

// A key and a certificate request for `cn` with the alternative names `san`.
void request(const fs::path& dir, const std::string& stem, const std::string& cn) {
  // -nodes leaves the key unencrypted so the servers can load it without a passphrase.
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           (dir / (stem + ".key")).string(), "-out", (dir / (stem + ".csr")).string(), "-subj", "/CN=" + cn});
}

// x509 -req takes extensions only from a file, hence the .ext written first; it needs ca.pem and
// ca.key, so it must run after the CA is made, and -CAcreateserial creates the serial file on the
// first signing.
void sign(const fs::path& dir, const std::string& stem, const std::string& san) {
  write_file(dir / (stem + ".ext"), "subjectAltName=" + san + "\n");
  openssl({"x509", "-req", "-in", (dir / (stem + ".csr")).string(), "-CA", (dir / "ca.pem").string(), "-CAkey",
           (dir / "ca.key").string(), "-CAcreateserial", "-days", "30", "-out", (dir / (stem + ".pem")).string(),
           "-extfile", (dir / (stem + ".ext")).string()});
}

// Waits up to 60 s; an empty line means the script printed nothing in time. std::stoi throws if
// the line is not a number.
std::uint16_t port_line(Child& c) {
  std::string line = c.read_line(60000);  // a python peer starts slowly on a loaded machine
  if (line.empty()) throw std::runtime_error("the server printed no port");
  return static_cast<std::uint16_t>(std::stoi(line));
}

}  // namespace

// The function-local static is initialised once even with concurrent callers; if the lambda
// throws, the next call tries again.
const Certs& Certs::get() {
  static const Certs certs = [] {
    Certs c;
    c.dir = fresh_dir("certs");
    // CA:TRUE and keyCertSign are needed for TLS libraries to accept certificates that this CA
    // signs.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             (c.dir / "ca.key").string(), "-out", (c.dir / "ca.pem").string(), "-days", "30", "-subj",
             "/CN=Tarnel test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    request(c.dir, "signed", "127.0.0.1");
    sign(c.dir, "signed", "IP:127.0.0.1,DNS:localhost");
    // Chains to the trusted CA but names other.example, so it fails the name check for 127.0.0.1.
    request(c.dir, "other", "other.example");
    sign(c.dir, "other", "DNS:other.example");
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             (c.dir / "self.key").string(), "-out", (c.dir / "self.pem").string(), "-days", "30", "-subj",
             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    c.ca = c.dir / "ca.pem";
    c.signed_cert = c.dir / "signed.pem";
    c.signed_key = c.dir / "signed.key";
    c.self_cert = c.dir / "self.pem";
    c.self_key = c.dir / "self.key";
    c.other_cert = c.dir / "other.pem";
    c.other_key = c.dir / "other.key";
    // The machine's own authorities are not trusted by these tests.
    setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
    // Points the directory lookup at the test folder too, so the system store is not reached
    // through either variable.
    setenv("SSL_CERT_DIR", c.dir.c_str(), 1);
    return c;
  }();
  return certs;
}

std::string fingerprint_of(const fs::path& cert) {
  std::string out;
  if (run_command({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert.string()}, &out) != 0) {
    throw std::runtime_error("openssl x509 failed");
  }
  // openssl prints e.g. "sha256 Fingerprint=AB:CD:…\n"; the text between the first '=' and the
  // line end is kept.
  auto eq = out.find('=');
  auto end = out.find_first_of("\r\n", eq);
  return out.substr(eq + 1, end - eq - 1);
}

Pyftpd::Pyftpd() : Pyftpd(Options{}) {}

Pyftpd::Pyftpd(const Options& o) {
  // The atomic counter gives each server its own folder, even when servers are made from several
  // threads.
  static std::atomic<int> counter{0};
  auto dir = fresh_dir("pyftpd-" + std::to_string(counter++));
  root_ = dir / "root";
  fs::create_directories(root_);
  log_ = dir / "commands.log";
  std::vector<std::string> argv{kPython, script("ftpd.py").string(), "--root", root_.string(), "--log",
                                log_.string()};
  if (o.tls != "none") {
    const auto& c = Certs::get();
    // Cert and key come from the same test on o.tls, so they always match; any value other than
    // "self" or "other" gets the CA-signed pair.
    fs::path cert = o.tls == "self" ? c.self_cert : o.tls == "other" ? c.other_cert : c.signed_cert;
    fs::path key = o.tls == "self" ? c.self_key : o.tls == "other" ? c.other_key : c.signed_key;
    argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
  }
  // A switch is added only when its option differs from the default, so the script's own defaults
  // hold otherwise.
  if (o.require) argv.push_back("--require");
  if (o.no_mlsd) argv.push_back("--no-mlsd");
  if (o.dos_list) argv.insert(argv.end(), {"--list", "dos"});
  if (o.no_size) argv.push_back("--no-size");
  if (o.no_mdtm) argv.push_back("--no-mdtm");
  if (o.mdtm_after) argv.insert(argv.end(), {"--mdtm-after", std::to_string(o.mdtm_after)});
  if (o.drop_transfers) argv.insert(argv.end(), {"--drop-transfers", std::to_string(o.drop_transfers)});
  if (o.login_reply) argv.insert(argv.end(), {"--login-reply", std::to_string(o.login_reply)});
  if (o.auth_reply) argv.insert(argv.end(), {"--auth-reply", std::to_string(o.auth_reply)});
  if (o.throttle > 0) argv.insert(argv.end(), {"--throttle", std::to_string(o.throttle)});
  if (o.log_connects) argv.push_back("--log-connects");
  if (!o.fault.empty()) argv.insert(argv.end(), {"--fault", o.fault});
  if (!o.rnto_refused_from.empty()) argv.insert(argv.end(), {"--rnto-refused-from", o.rnto_refused_from});
  if (!o.drop_at_rnto_to.empty()) argv.insert(argv.end(), {"--drop-at-rnto-to", o.drop_at_rnto_to});
  // Tested with >= 0 because 0 is a real limit (nothing may be written), while -1 means no limit.
  if (o.fsize >= 0) argv.insert(argv.end(), {"--fsize", std::to_string(o.fsize)});
  if (o.cut_stors > 0) argv.insert(argv.end(), {"--cut-stors", std::to_string(o.cut_stors)});
  if (o.clock_behind > 0) argv.insert(argv.end(), {"--clock-behind", std::to_string(o.clock_behind)});
  if (o.idle_timeout > 0) argv.insert(argv.end(), {"--idle-timeout", std::to_string(o.idle_timeout)});
  proc_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, true);
  // The constructor blocks here until the server is listening.
  port_ = port_line(*proc_);
}

// Reads the whole log anew on each call; tests keep an earlier size as a mark and look only at the
// lines after it.
std::vector<std::string> Pyftpd::commands() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(log_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // The set is sorted, so two results compare equal whatever order the walk visited the files
    // in.
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(dir).string() + "=" + read_file(e.path()));
  }
  return out;
}

ftp::FtpSettings loopback_settings(std::uint16_t port, const std::string& user, const std::string& password,
                                   ftp::TlsMode mode) {
  ftp::FtpSettings s;
  s.client_id = "c1";
  s.label = "test server";
  s.host = "127.0.0.1";
  s.user = user;
  s.password = password;
  s.port = port;
  s.tls = mode;
  return s;
}

std::shared_ptr<FtpSession> session_for(const ftp::FtpSettings& s) {
  auto session = std::make_shared<FtpSession>();
  session->settings = s;
  return session;
}

ftp::FtpSettings Pyftpd::settings(ftp::TlsMode mode) const {
  return loopback_settings(port_, "bob", "pw-bob", mode);
}

std::string Vsftpd::unavailable() {
  // An empty string means vsftpd can run; tests skip with the returned text otherwise.
  return ::geteuid() == 0 ? "" : "vsftpd starts only as root";
}

Vsftpd::Vsftpd(bool writable) {
  static std::atomic<int> counter{0};
  dir_ = fresh_dir("vsftpd-" + std::to_string(counter++));
  // The anonymous root must belong to root and not be writable by others.
  root_ = dir_ / "ftproot";
  fs::create_directories(root_);
  fs::create_directories(dir_ / "empty");
  for (const auto& d : {dir_, root_, dir_ / "empty"}) {
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  const auto& c = Certs::get();
  port_ = free_port();
  // One passive port (min equals max) means every data connection uses a port known ahead.
  auto pasv = free_port();
  std::ostringstream conf;
  // background=NO keeps vsftpd in the foreground as the Child; require_ssl_reuse makes each data
  // connection resume the control session, and the force_anon options refuse plain logins and
  // data.
  conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_
       << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\n"
       << (writable ? "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                      "anon_other_write_enable=YES\nanon_umask=022\n"
                    : "write_enable=NO\n")
       << "anon_root=" << root_.string() << "\nno_anon_password=YES\n"
       << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
       << "require_ssl_reuse=YES\n"
       << "rsa_cert_file=" << c.signed_cert.string() << "\nrsa_private_key_file=" << c.signed_key.string()
       << "\npasv_min_port=" << pasv << "\npasv_max_port=" << pasv << "\nsecure_chroot_dir="
       << (dir_ / "empty").string() << "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
       << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\nvsftpd_log_file=" << (dir_ / "vsftpd.log").string() << "\n";
  write_file(dir_ / "vsftpd.conf", conf.str());
  proc_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/vsftpd", (dir_ / "vsftpd.conf").string()});
  // Throws if the control port never accepts connections.
  if (!wait_port(port_)) throw std::runtime_error("vsftpd did not start");
}

void Vsftpd::chown_to_ftp(const fs::path& p) {
  const passwd* pw = getpwnam("ftp");
  if (!pw) throw std::runtime_error("no ftp account");
  auto own = [&](const fs::path& q) {
    // lchown changes a link itself, never its target.
    if (::lchown(q.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed: " + q.string());
  };
  own(p);
  // symlink_status keeps a link to a folder from being walked; the recursive iterator also does
  // not follow folder links by default.
  if (!fs::is_directory(fs::symlink_status(p))) return;
  for (const auto& e : fs::recursive_directory_iterator(p)) own(e.path());
}

std::string Vsftpd::log() const { return read_file(dir_ / "vsftpd.log"); }

ftp::FtpSettings Vsftpd::settings() const {
  // Anonymous login with an empty password works because the config sets no_anon_password=YES.
  return loopback_settings(port_, "anonymous", "", ftp::TlsMode::Verifie);
}

ScriptedFtpd::ScriptedFtpd(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kPython, script("scripted_ftpd.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, true);
  port_ = port_line(*proc_);
}

ftp::FtpSettings ScriptedFtpd::settings() const {
  return loopback_settings(port_, "u", "p", ftp::TlsMode::Aucun);
}

std::string ScriptedFtpd::bytes_file(const std::string& data) {
  static std::atomic<int> counter{0};
  // The counter keeps file names distinct across calls; the returned path is meant for a switch of
  // the script.
  auto p = fresh_dir("scripted") / ("bytes-" + std::to_string(counter++));
  write_file(p, data);
  return p.string();
}

}  // namespace tarnel::test
