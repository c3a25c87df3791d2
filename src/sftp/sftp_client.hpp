#pragma once
// An SFTP version 3 client on an SSH channel.
//
// Any number of threads send requests at once; each request carries its own id
// and waits for its own answer with a deadline (the session's request limit
// unless the caller gives a shorter one). Replies are matched on the
// connection's I/O thread. Reads and writes of whole files keep many requests
// in flight.
//
// Failures are thrown as SftpError, whose text is what the user sees:
// "{status word}: {server message}" for a status reply, "Timeout",
// "Unexpected packet", "I/O: {}" or "Limit exceeded: {}".
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sftp/limits.hpp"
#include "sftp/ssh_connection.hpp"

namespace tarnel::sftp {

enum : std::uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_FSETSTAT = 10,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_REALPATH = 16,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_READLINK = 19,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

enum : std::uint32_t {
  FXF_READ = 0x01,
  FXF_WRITE = 0x02,
  FXF_APPEND = 0x04,
  FXF_CREAT = 0x08,
  FXF_TRUNC = 0x10,
  FXF_EXCL = 0x20,
};

enum : std::uint32_t {
  FX_OK = 0,
  FX_EOF = 1,
  FX_NO_SUCH_FILE = 2,
  FX_PERMISSION_DENIED = 3,
  FX_FAILURE = 4,
};

// A failure of the SFTP client. `status` is the status code of a status
// reply, or -1 for other failures.
struct SftpError : std::runtime_error {
  SftpError(const std::string& text, int status_code = -1)
      : std::runtime_error(text), status(status_code) {}
  int status;
};

// File attributes (ATTRS of version 3); each part is optional.
struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;

  // A folder: permissions present with the bit 0o040000 set.
  bool is_dir() const { return permissions && (*permissions & 0040000u); }
  // A symbolic link: permissions present with both 0o100000 and 0o020000 set.
  bool is_link() const {
    return permissions && (*permissions & 0100000u) && (*permissions & 0020000u);
  }
  // A regular file: permissions present with the type bits 0o100000.
  bool is_regular() const { return permissions && (*permissions & 0170000u) == 0100000u; }
  // Modification time in milliseconds, 0 when the server sent no times.
  std::uint64_t mtime_ms() const { return mtime ? std::uint64_t(*mtime) * 1000u : 0u; }
};

struct DirItem {
  std::string name;
  Attrs attrs;
  // The number of names of the file, as the long form of the name gives it
  // ("ls -l", which OpenSSH's server sends); 0 when it tells none.
  std::uint32_t links = 0;
};

// The link count of a long name in the "ls -l" form (a mode such as
// "-rw-r--r--", then the count); 0 for any other text.
std::uint32_t links_of_long_name(std::string_view long_name);

// The status word of a status code, as in the error texts.
std::string status_word(std::uint32_t code);

class SftpClient : public ChannelSink, public std::enable_shared_from_this<SftpClient> {
 public:
  // Opens a channel on `conn`, asks for the "sftp" subsystem and starts the
  // protocol (INIT, VERSION, server limits). Throws SshError or SftpError;
  // SshError("Timeout") when the deadline passes.
  static std::shared_ptr<SftpClient> start(const std::shared_ptr<SshConnection>& conn, Deadline deadline);
  ~SftpClient() override;

  struct ServerLimits {
    std::uint64_t max_packet = 0, max_read = 0, max_write = 0, max_handles = 0;
  };
  const ServerLimits& server_limits() const { return server_limits_; }
  std::uint32_t read_size() const { return read_size_; }
  std::uint32_t write_size() const { return write_size_; }

  // ---- one request, waiting for its answer ----
  std::string realpath(const std::string& path, std::optional<Deadline> deadline = {});
  Attrs stat(const std::string& path);
  Attrs lstat(const std::string& path);
  Attrs fstat(const std::string& handle);
  std::string open(const std::string& path, std::uint32_t pflags);
  std::string opendir(const std::string& path);
  void close(const std::string& handle);
  // Sends CLOSE without waiting for its answer.
  void close_nowait(const std::string& handle);
  void mkdir(const std::string& path);
  void rmdir(const std::string& path);
  void remove(const std::string& path);
  void rename(const std::string& from, const std::string& to);
  // The target of a symbolic link, as the link holds it.
  std::string readlink(const std::string& path);
  // One READ: the bytes, or nothing at end of file.
  std::optional<std::string> read(const std::string& handle, std::uint64_t offset, std::uint32_t len);
  void write(const std::string& handle, std::uint64_t offset, const std::string& data);

  // How a folder is read (read_dir).
  struct Listing {
    // The listing stops without an error once it holds that many entries
    // (a few more may come with the last answer).
    std::size_t most = SIZE_MAX;
    // Without, the listing is answered as soon as its end came, and the
    // answer to its CLOSE is not waited for.
    bool await_close = true;
    // The READDIRs kept in flight at most (a listing in the background keeps
    // few, so that other requests never wait long behind it).
    std::size_t in_flight = 32;
    // When given, the listing ends at the first answer holding an entry it
    // accepts.
    std::function<bool(const DirItem&)> until;
    // When given, runs before each READDIR goes out (it may wait).
    std::function<void()> before_request;
  };
  // The whole folder in the server's order (OPENDIR, READDIRs in flight until
  // the first end of file, CLOSE); "Limit exceeded" past limits().max_entries
  // entries or max_listing_bytes bytes.
  std::vector<DirItem> read_dir(const std::string& path, const Listing& how);
  std::vector<DirItem> read_dir(const std::string& path) { return read_dir(path, Listing{}); }

  // Reads from `offset` until end of file or until `max` bytes, handing the
  // bytes to `sink` in file order with many READs in flight. `sink` may return
  // false to stop. Returns the number of bytes handed over.
  // `expected_end`, where the file is believed to end (a listing's size),
  // keeps the requests to what it holds plus one beyond, which finds the end
  // of file in the same round trip; past it the stream reads on as usual.
  std::uint64_t read_stream(const std::string& handle, std::uint64_t offset, std::uint64_t max,
                            const std::function<bool(const char*, std::size_t)>& sink,
                            std::optional<std::uint64_t> expected_end = std::nullopt);

  // The fastest answer of the session so far, from the request going out to
  // its answer coming in (zero before the first).
  Clock::duration path_rtt() const { return Clock::duration(path_rtt_ns_.load()); }

  // The connection the session runs on.
  const std::shared_ptr<SshConnection>& connection() const { return channel_->connection(); }
  // How many times requests waited for room in the server's window on the
  // session's channel (SshChannel::window_waits).
  std::uint64_t window_waits() const { return channel_->window_waits(); }

  // Whether the server offers "posix-rename@openssh.com" (a rename that
  // replaces the destination in one step).
  bool has_posix_rename() const { return posix_rename_; }
  // Whether the server offers "copy-data" (bytes copied from one open file
  // to another on the server).
  bool has_copy_data() const { return copy_data_; }
  // Whether the server offers "hardlink@openssh.com".
  bool has_hardlink() const { return hardlink_; }

  // Whether the channel has ended (the connection closed, or close_session()).
  bool is_closed() const { return closed_.load(); }
  // Closes the SFTP channel; every request in flight fails.
  void close_session();

  // ---- raw requests, for pipelining ----
  struct Reply {
    std::uint8_t type = 0;
    std::string body;  // after the request id
    Clock::time_point at{};  // when it arrived
  };
  struct Pending;
  // Sends a request whose body (after the id) is `body`.
  std::shared_ptr<Pending> send(std::uint8_t type, const std::string& body);
  // The same for a request built in place: `packet` starts with kHeader bytes
  // of room for the length, type and id, followed by the body.
  static constexpr std::size_t kHeader = 9;
  std::shared_ptr<Pending> send_framed(std::uint8_t type, std::string packet);
  // Waits for the reply of `p` until `deadline` (default: the request limit).
  Reply wait(const std::shared_ptr<Pending>& p, std::optional<Deadline> deadline = {});
  // Forgets a request whose answer is no longer wanted.
  void abandon(const std::shared_ptr<Pending>& p);

  // Checks that a reply is a status OK; throws its error otherwise.
  static void expect_ok(const Reply& r);
  static std::string expect_handle(const Reply& r);
  static Attrs expect_attrs(const Reply& r);

  // ChannelSink
  void on_data(const char* data, std::size_t len, bool is_stderr) override;
  void on_closed(const std::string& reason) override;

 private:
  SftpClient() = default;
  void fail_all(const std::string& why);

  std::shared_ptr<SshChannel> channel_;
  std::atomic<std::uint32_t> next_id_{1};
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> pending_;
  std::shared_ptr<Pending> version_;  // the INIT exchange; its reply holds the VERSION body
  // Hands over one whole packet (`pkt` at its type, `len` bytes).
  void take_packet(const char* pkt, std::size_t len);
  // Hands over the whole packets at the start of `data`; answers the bytes
  // they took, or nothing for a packet length out of bounds.
  std::optional<std::size_t> take_packets(const char* data, std::size_t len);
  std::string inbuf_;  // a packet that came in part; I/O thread only
  std::atomic<bool> closed_{false};
  std::atomic<Clock::duration::rep> path_rtt_ns_{0};
  std::string closed_why_;
  ServerLimits server_limits_;
  std::uint32_t read_size_ = 32768;
  std::uint32_t write_size_ = 32768;
  bool posix_rename_ = false;
  bool copy_data_ = false;
  bool hardlink_ = false;
};

// Encoding helpers of the wire format.
void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);
void put_str(std::string& out, const std::string& s);
// A body of one string (a path or a handle).
std::string path_body(const std::string& s);
// The body of an OPEN of `path` with `pflags`, asking for the permission
// bits `mode` at the file's creation when given.
std::string open_body(const std::string& path, std::uint32_t pflags, std::optional<std::uint32_t> mode = std::nullopt);

// A reader over a reply body; throws SftpError("Bad message") when short.
class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string str();
  // A string of the body, in place.
  std::string_view view();
  void skip_str();
  Attrs attrs();
  bool empty() const { return pos_ >= s_.size(); }

 private:
  const std::string& s_;
  std::size_t pos_ = 0;
};

// How many bytes of requests one transfer keeps in flight: what the link
// carries during one round trip, plus a small queue, and no more. Bytes sent
// beyond that only wait in buffers on the way: OpenSSH's server holds them in
// a channel buffer that it grows (and copies) as they come in, which on a fast
// link costs it more than the transfer itself, and every reply comes later.
// Once per round (as many bytes answered as the budget) the budget becomes
// the best rate of the last rounds times the round trip of the path alone (the
// session's fastest answer), plus the queue. At the start the budget doubles
// each round, within twice what the path carried, for as long as the rate
// grows with it (by a quarter or more): a long path is filled in a few round
// trips instead of one queue's worth more per round trip.
class InflightBudget {
 public:
  static constexpr std::size_t kQueue = 512u * 1024u;  // also the least budget
  static constexpr std::size_t kMax = 8u << 20;

  explicit InflightBudget(Clock::duration path_rtt) : path_rtt_(path_rtt) {}
  std::size_t bytes() const { return budget_; }
  // A request went out at `at`.
  void on_send(Clock::time_point at);
  // The answer to a request of `len` bytes came at `at`.
  void on_reply(std::size_t len, Clock::time_point at);

 private:
  Clock::duration path_rtt_;
  std::size_t budget_ = kQueue;
  std::optional<Clock::time_point> round_start_;
  std::size_t round_bytes_ = 0;
  std::array<double, 4> rates_{};  // bytes per second of the last rounds
  std::size_t round_ = 0;
  bool starting_ = true;  // the budget doubles while the rate follows
};

// Writes consecutive bytes to an open handle with many WRITE requests in
// flight (InflightBudget bytes). Every request must be acknowledged before
// finish() returns; the first refusal is thrown (from write() or finish()).
class FileWriter {
 public:
  FileWriter(SftpClient& client, std::string handle, std::uint64_t offset = 0);
  ~FileWriter();
  void write(const char* data, std::size_t len);
  // Where the next write() goes.
  void seek(std::uint64_t offset) { offset_ = offset; }
  void finish();
  std::uint64_t offset() const { return offset_; }
  // The bytes kept in flight now.
  std::size_t budget() const { return budget_.bytes(); }

  // Payload of one WRITE at most. Small enough that the server starts
  // writing a request to disk while the next ones are still on the way.
  static constexpr std::size_t kPiece = 64u * 1024u;

  // What the client keeps for each request until its answer (its record,
  // the answer's buffer), beside the packet itself.
  static constexpr std::size_t kKeptPerRequest = 256;

 private:
  struct InFlight {
    std::shared_ptr<SftpClient::Pending> p;
    std::size_t cost;  // packet and bookkeeping, counted against the budget
  };
  void wait_oldest();
  SftpClient& client_;
  std::string handle_;
  std::uint64_t offset_;
  std::deque<InFlight> inflight_;
  std::size_t inflight_bytes_ = 0;
  std::size_t piece_;
  std::size_t request_overhead_;
  InflightBudget budget_;
};

}  // namespace tarnel::sftp
