#pragma once
// The FTP protocol client: one control connection over a TCP socket, with the
// explicit TLS upgrade (AUTH TLS) and passive data connections.
//
// Every wait is bounded: connecting by kConnectTimeout, every read or write on
// the control and data connections by io_timeout() (kIoTimeout unless a test
// shortened it). What a server can make the
// client hold is bounded too: a reply line by kMaxReplyLine, a whole reply by
// kMaxReplyBytes, a listing line by kMaxListingLine and a whole listing by
// kMaxListingBytes.
//
// After an input/output error, a reply it cannot read or a reply 421 (the
// server closes the connection), a connection is broken: every later command fails with that same error without touching the
// socket, so a control connection never runs one reply behind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <initializer_list>
#include <vector>

#include <sys/socket.h>

struct ssl_st;
struct ssl_session_st;

namespace tarnel::ftp {

inline constexpr std::chrono::milliseconds kConnectTimeout{15000};
inline constexpr std::chrono::milliseconds kIoTimeout{60000};
// How long a passive port asked for ahead (Connection::passive_reply) is
// used: servers give up a port nobody connects to (pyftpdlib after 30 s,
// with an unasked 421 on the control connection, which the next command
// would take for its reply).
inline constexpr std::chrono::milliseconds kPassiveKept{5000};

// The read and write limit in force, and a way for tests to shorten it so a
// silent server costs them a moment; the texts keep their wording.
std::chrono::milliseconds io_timeout();
void set_io_timeout(std::chrono::milliseconds limit);
inline constexpr std::size_t kMaxReplyLine = 8192;
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;
inline constexpr std::size_t kMaxListingLine = 16 * 1024;
inline constexpr std::size_t kMaxListingBytes = 32u * 1024 * 1024;

// The message of a resolver that found no address for a name.
inline constexpr const char* kNoAddressText = "hôte introuvable";

enum class ErrorKind {
  Connection,       // "Connection error: {}"
  Secure,           // "Secure error: {}"
  InvalidResponse,  // "Invalid response: [{code}] {text}"
  MalformedReply,   // "Response contains an invalid syntax"
  InvalidAddress,   // "Invalid address: {}"
  DataOpen,         // "Data connection is already open"
};

// An error of the client; what() is the text the user sees.
class ClientError : public std::runtime_error {
 public:
  ClientError(ErrorKind kind, const std::string& detail, int code = 0);
  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }  // the reply code of InvalidResponse, else 0
  const std::string& detail() const { return detail_; }

 private:
  ErrorKind kind_;
  int code_;
  std::string detail_;
};

ClientError connection_error(const std::string& message);

// One reply of the server. `text` holds the reply's text (the lines of a
// multi-line reply joined by "\n"), or is empty when it is not valid UTF-8.
struct Reply {
  int code = 0;
  std::string text;
};

ClientError unexpected_reply(const Reply& r);

// How the TLS upgrade checks the server.
struct TlsCheck {
  bool verify = true;  // certificate chain and host name
  std::string host;    // the name (or address) the certificate must carry
};

struct Socket;
class Connection;

// A data connection of a transfer, opened by Connection::open_data.
class DataStream {
 public:
  ~DataStream();
  DataStream(const DataStream&) = delete;
  DataStream& operator=(const DataStream&) = delete;
  // Reads up to `n` bytes; 0 at the end of the data.
  std::size_t read(char* buf, std::size_t n);
  void write(std::string_view data);
  // Ends an upload: close_notify on TLS, then the socket's end, so that
  // the server sees every byte; a failure here is the upload's.
  void finish_upload();
  // Whether a read or write waited io_timeout() in vain: the server has
  // stopped moving data. No close_notify is sent then, and the control
  // connection gives the transfer up (Connection::abandon_transfer): its
  // reply is not waited for a second time.
  bool stalled() const;

 private:
  friend class Connection;
  DataStream() = default;
  template <class F>
  auto given_up_if_stalled(F&& step);
  std::unique_ptr<Socket> sock_;
  Connection* conn_ = nullptr;
};

class Connection {
 public:
  // Resolves `host` (first address only), connects and reads nothing yet.
  static std::unique_ptr<Connection> open(const std::string& host, std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Reply read_reply();
  // Sends one command line and reads its reply.
  Reply command(const std::string& line);
  // Sends command lines in one write, their replies left to
  // command_reply(), one each in the same order: commands whose replies the
  // next ones need not wait for (RNFR and RNTO) take one round trip.
  void send_lines(const std::vector<std::string>& lines);
  // The reply to the oldest command sent and not yet answered.
  Reply command_reply();
  // The reply to a PASV sent last with send_lines(), read like
  // command_reply(). A 227 is kept for the next open_data(), which then
  // connects at once instead of asking for a port: the PASV went with the
  // commands before it, in their round trip. Any other reply is dropped
  // (the next data connection asks again); so is the port kept, once
  // another command goes or kPassiveKept has passed.
  Reply passive_reply();
  // command(), and an unexpected-reply error unless the code is in `codes`.
  Reply expect(const std::string& line, std::initializer_list<int> codes);

  // The TLS handshake on the control connection (after AUTH TLS got 234).
  // Throws ClientError Secure with the description of a failed handshake,
  // Connection when the socket failed.
  void start_tls(const TlsCheck& check);
  bool tls() const;
  // SHA-256 of the server certificate, upper-case hex pairs joined by ":";
  // empty without TLS.
  const std::string& certificate_fingerprint() const { return fingerprint_; }
  // Data connections use TLS from now on (PROT P accepted).
  void protect_data() { protect_data_ = true; }

  // PASV, a data connection to the control connection's peer, the command,
  // and its preliminary reply (125 or 150). Finish with complete_transfer().
  // `accepted`, when given, is set once that preliminary reply came: a
  // failure before it, on a connection that is not broken, left the
  // server's files as they were.
  std::unique_ptr<DataStream> open_data(const std::string& line, bool* accepted = nullptr);
  // Reads the closing reply of a transfer; expects 226 or 250.
  void complete_transfer();
  // Gives up a transfer whose data connection stalled (DataStream::stalled):
  // a server that has stopped for a whole io_timeout() is not waited for a
  // second time for its reply. The connection is broken from then on, with
  // `why` as its error.
  void abandon_transfer(const ClientError& why);
  // Runs a transfer command and hands each line of its data (line feed and
  // a carriage return before it removed) to `on_line`. Lines longer than
  // kMaxListingLine are dropped; more than kMaxListingBytes fails.
  void retrieve_lines(const std::string& line, const std::function<void(std::string_view)>& on_line);

  // NOOP answered 200; false on any failure or a broken connection.
  bool noop();
  // QUIT, its reply ignored; the connection is broken from then on.
  void quit();
  bool broken() const { return broken_.has_value(); }

  // Whether LIST is sent with "-a" (hidden names listed) on this connection:
  // true until the server refuses it.
  bool list_hidden() const { return list_hidden_; }
  void refuse_list_hidden() { list_hidden_ = false; }

  // How far the server's clock is ahead of this machine's (behind when
  // negative), once learnt (leftover_sweep.hpp).
  std::optional<std::chrono::seconds> server_clock_offset() const { return clock_offset_; }
  void set_server_clock_offset(std::chrono::seconds d) { clock_offset_ = d; }

 private:
  Connection() = default;
  std::string read_line();
  void send_line(const std::string& line);
  [[noreturn]] void fail(const ClientError& e);
  // Why a data connection failed once its command went (open_data).
  ClientError data_failure(const ClientError& connect_error, bool* in_step);
  void check_usable() const;

  std::unique_ptr<Socket> sock_;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
  std::string inbuf_;
  std::optional<ClientError> broken_;
  bool protect_data_ = false;
  bool transfer_pending_ = false;  // a data connection awaits its closing reply
  // A 227 read by passive_reply(), with when it came; no command went since.
  std::optional<Reply> passive_ready_;
  std::chrono::steady_clock::time_point passive_ready_at_;
  bool list_hidden_ = true;
  std::optional<std::chrono::seconds> clock_offset_;
  // Replies that may still come for the data connections of refused
  // transfer commands (open_data), dropped where they come.
  static constexpr int kMaxStrayEnds = 4;
  int stray_ends_ = 0;
  std::string fingerprint_;
  struct TlsState;
  std::unique_ptr<TlsState> tls_;
  friend int remember_session(::ssl_st*, ::ssl_session_st*);
};

}  // namespace tarnel::ftp
