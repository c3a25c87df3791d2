#include "sftp/sftp_client.hpp"

#include <algorithm>
#include <deque>

#include "platform/memory.hpp"

namespace tarnel::sftp {

struct SftpClient::Pending {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string error;
  Reply reply;
  std::uint32_t id = 0;
  Clock::time_point sent;
  Deadline deadline;
};

namespace {

constexpr std::uint32_t kMaxPacket = 34u * 1024u * 1024u;
constexpr std::uint32_t kBigIo = 255u * 1024u;
// What the input buffer keeps between packets; a larger packet's buffer is
// given back once the packet is handed over.
constexpr std::size_t kKeptInput = 1u << 20;

// "256 MiB", or the bytes when not whole mebibytes.
std::string size_text(std::size_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The channel's sink: holds the client weakly, so that releasing the client
// closes the channel.
class SinkProxy : public ChannelSink {
 public:
  explicit SinkProxy(std::weak_ptr<SftpClient> c) : client_(std::move(c)) {}
  void on_data(const char* data, std::size_t len, bool is_stderr) override {
    if (auto c = client_.lock()) c->on_data(data, len, is_stderr);
  }
  void on_closed(const std::string& reason) override {
    if (auto c = client_.lock()) c->on_closed(reason);
  }

 private:
  std::weak_ptr<SftpClient> client_;
};

void fulfil(const std::shared_ptr<SftpClient::Pending>& p, std::uint8_t type, std::string body,
            Clock::time_point at) {
  std::lock_guard lock(p->m);
  if (p->done) return;
  p->reply.type = type;
  p->reply.body = std::move(body);
  p->reply.at = at;
  p->done = true;
  p->cv.notify_all();
}

void fail(const std::shared_ptr<SftpClient::Pending>& p, const std::string& why) {
  std::lock_guard lock(p->m);
  if (p->done) return;
  p->error = why;
  p->done = true;
  p->cv.notify_all();
}

}  // namespace

std::string status_word(std::uint32_t code) {
  static const char* words[] = {"Ok",      "Eof",         "No such file",    "Permission denied",
                                "Failure", "Bad message", "No connection",   "Connection lost",
                                "Operation unsupported"};
  if (code < 9) return words[code];
  return "Status " + std::to_string(code);
}

void put_u32(std::string& out, std::uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, std::uint32_t(v >> 32));
  put_u32(out, std::uint32_t(v));
}

void put_str(std::string& out, const std::string& s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

std::uint8_t Reader::u8() {
  if (pos_ + 1 > s_.size()) throw SftpError("Unexpected packet");
  return static_cast<std::uint8_t>(s_[pos_++]);
}

std::uint32_t Reader::u32() {
  if (pos_ + 4 > s_.size()) throw SftpError("Unexpected packet");
  auto b = reinterpret_cast<const unsigned char*>(s_.data() + pos_);
  pos_ += 4;
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

std::uint64_t Reader::u64() {
  std::uint64_t hi = u32();
  return (hi << 32) | u32();
}

std::string Reader::str() {
  auto n = u32();
  if (pos_ + n > s_.size()) throw SftpError("Unexpected packet");
  std::string out = s_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::string_view Reader::view() {
  auto n = u32();
  if (pos_ + n > s_.size()) throw SftpError("Unexpected packet");
  std::string_view out(s_.data() + pos_, n);
  pos_ += n;
  return out;
}

void Reader::skip_str() {
  auto n = u32();
  if (pos_ + n > s_.size()) throw SftpError("Unexpected packet");
  pos_ += n;
}

Attrs Reader::attrs() {
  Attrs a;
  auto flags = u32();
  if (flags & 0x1) a.size = u64();
  if (flags & 0x2) {
    a.uid = u32();
    a.gid = u32();
  }
  if (flags & 0x4) a.permissions = u32();
  if (flags & 0x8) {
    a.atime = u32();
    a.mtime = u32();
  }
  if (flags & 0x80000000u) {
    auto n = u32();
    for (std::uint32_t i = 0; i < n; ++i) {
      skip_str();
      skip_str();
    }
  }
  return a;
}

std::uint32_t links_of_long_name(std::string_view s) {
  // The mode: a type, nine permission places, perhaps one mark (an ACL, a
  // security label); then spaces and the count, then a space.
  std::size_t i = 0;
  if (s.empty() || std::string_view("-dlbcps").find(s[0]) == std::string_view::npos) return 0;
  for (i = 1; i < 10; ++i) {
    if (i >= s.size() || std::string_view("-rwxsStT").find(s[i]) == std::string_view::npos) return 0;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '.' || s[i] == '@')) ++i;
  std::size_t spaces = i;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i == spaces) return 0;
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (++digits > 10) return 0;
    n = n * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  if (digits == 0 || i >= s.size() || s[i] != ' ' || n > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(n);
}

// ---- start and the channel ----

std::shared_ptr<SftpClient> SftpClient::start(const std::shared_ptr<SshConnection>& conn, Deadline deadline) {
  std::shared_ptr<SftpClient> c(new SftpClient());
  c->version_ = std::make_shared<Pending>();
  c->channel_ = conn->open_channel(std::make_shared<SinkProxy>(c), deadline);
  c->channel_->request_subsystem("sftp", deadline);
  std::string init;
  put_u32(init, 5);
  init.push_back(char(FXP_INIT));
  put_u32(init, 3);
  c->channel_->write(init);
  std::string version_body;
  {
    auto& p = c->version_;
    std::unique_lock lock(p->m);
    if (!p->cv.wait_until(lock, deadline, [&] { return p->done; })) throw SshError("Timeout");
    if (!p->error.empty()) throw SftpError("I/O: " + p->error);
    version_body = std::move(p->reply.body);
  }
  // Only the extensions used are looked for.
  bool has_limits = false;
  {
    Reader r(version_body);
    r.u32();  // version
    while (!r.empty()) {
      auto name = r.str();
      r.skip_str();  // its data
      if (name == "limits@openssh.com") has_limits = true;
      if (name == "posix-rename@openssh.com") c->posix_rename_ = true;
      if (name == "copy-data") c->copy_data_ = true;
      if (name == "hardlink@openssh.com") c->hardlink_ = true;
    }
  }
  std::string().swap(version_body);
  if (has_limits) {
    std::string body;
    put_str(body, "limits@openssh.com");
    auto p = c->send(FXP_EXTENDED, body);
    auto rep = c->wait(p, std::min(deadline, p->deadline));
    if (rep.type == FXP_EXTENDED_REPLY) {
      Reader lr(rep.body);
      c->server_limits_.max_packet = lr.u64();
      c->server_limits_.max_read = lr.u64();
      c->server_limits_.max_write = lr.u64();
      c->server_limits_.max_handles = lr.u64();
      auto pick = [](std::uint64_t v) {
        return v == 0 ? 32768u : static_cast<std::uint32_t>(std::min<std::uint64_t>(v, kBigIo));
      };
      c->read_size_ = pick(c->server_limits_.max_read);
      c->write_size_ = pick(c->server_limits_.max_write);
    }
  }
  return c;
}

SftpClient::~SftpClient() {
  if (channel_) channel_->close();
  fail_all("Connexion fermée");
}

void SftpClient::close_session() {
  if (channel_) channel_->close();
}

void SftpClient::fail_all(const std::string& why) {
  std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> pend;
  {
    std::lock_guard lock(mutex_);
    if (closed_why_.empty()) closed_why_ = why;
    closed_.store(true);
    pend.swap(pending_);
  }
  for (auto& [id, p] : pend) fail(p, "I/O: " + why);
  if (version_) fail(version_, why);
}

void SftpClient::on_closed(const std::string& reason) { fail_all(reason.empty() ? "closed" : reason); }

namespace {
std::uint32_t be32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}
}  // namespace

void SftpClient::take_packet(const char* pkt, std::size_t len) {
  const auto type = static_cast<std::uint8_t>(pkt[0]);
  if (type == FXP_VERSION) {
    // Handed over once, under the exchange's own lock; a later VERSION is
    // ignored.
    fulfil(version_, type, std::string(pkt + 1, len - 1), Clock::now());
    return;
  }
  if (len < 5) return;
  const std::uint32_t id = be32(pkt + 1);
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    p = std::move(it->second);
    pending_.erase(it);
  }
  auto at = Clock::now();
  fulfil(p, type, std::string(pkt + 5, len - 5), at);
  auto rtt = (at - p->sent).count();
  auto best = path_rtt_ns_.load();
  if (rtt > 0 && (best == 0 || rtt < best)) path_rtt_ns_.store(rtt);
}

std::optional<std::size_t> SftpClient::take_packets(const char* data, std::size_t len) {
  std::size_t pos = 0;
  while (len - pos >= 4) {
    const std::uint32_t plen = be32(data + pos);
    if (plen == 0 || plen > kMaxPacket) return std::nullopt;
    if (len - pos - 4 < plen) break;
    take_packet(data + pos + 4, plen);
    pos += 4 + std::size_t(plen);
  }
  return pos;
}

void SftpClient::on_data(const char* data, std::size_t len, bool is_stderr) {
  if (is_stderr) return;
  // Whole packets are read where they arrive; only a packet that arrives in
  // pieces waits in `inbuf_`, and nothing of the packets after it.
  bool bad = false;
  if (!inbuf_.empty()) {
    std::size_t used = 0;
    if (inbuf_.size() < 4) {
      used = std::min<std::size_t>(4 - inbuf_.size(), len);
      inbuf_.append(data, used);
    }
    if (inbuf_.size() >= 4) {
      const std::uint32_t plen = be32(inbuf_.data());
      if (plen == 0 || plen > kMaxPacket) {
        bad = true;
      } else {
        const std::size_t more = std::min<std::size_t>(4 + std::size_t(plen) - inbuf_.size(), len - used);
        inbuf_.append(data + used, more);
        used += more;
        if (inbuf_.size() == 4 + std::size_t(plen)) {
          take_packet(inbuf_.data() + 4, plen);
          inbuf_.clear();
        }
      }
    }
    data += used;
    len -= used;
  }
  if (!bad && inbuf_.empty() && len > 0) {
    auto used = take_packets(data, len);
    if (used) {
      inbuf_.assign(data + *used, len - *used);
    } else {
      bad = true;
    }
  }
  if (bad) {
    std::string().swap(inbuf_);
    fail_all("bad packet length");
    if (channel_) channel_->close();
    return;
  }
  // A buffer grown for a large packet gives its memory back once that packet
  // is handed over: a server cannot make every connection keep what its
  // largest packet needed.
  if (inbuf_.capacity() > kKeptInput && inbuf_.size() < inbuf_.capacity() / 4) {
    // A swap, not an assignment: a short string assigned keeps the
    // capacity of the one it replaces.
    std::string(inbuf_).swap(inbuf_);
  }
}

// ---- requests ----

std::shared_ptr<SftpClient::Pending> SftpClient::send(std::uint8_t type, const std::string& body) {
  std::string pkt;
  pkt.reserve(kHeader + body.size());
  pkt.resize(kHeader);
  pkt += body;
  return send_framed(type, std::move(pkt));
}

std::shared_ptr<SftpClient::Pending> SftpClient::send_framed(std::uint8_t type, std::string pkt) {
  auto p = std::make_shared<Pending>();
  p->id = next_id_.fetch_add(1);
  p->sent = Clock::now();
  p->deadline = p->sent + limits().request;
  std::string head;
  put_u32(head, static_cast<std::uint32_t>(pkt.size() - 4));
  head.push_back(char(type));
  put_u32(head, p->id);
  pkt.replace(0, kHeader, head);
  {
    std::lock_guard lock(mutex_);
    if (closed_.load()) throw SftpError("I/O: " + closed_why_);
    pending_[p->id] = p;
  }
  channel_->write(std::move(pkt));
  return p;
}

void SftpClient::abandon(const std::shared_ptr<Pending>& p) {
  std::lock_guard lock(mutex_);
  pending_.erase(p->id);
}

SftpClient::Reply SftpClient::wait(const std::shared_ptr<Pending>& p, std::optional<Deadline> deadline) {
  std::unique_lock lock(p->m);
  if (!p->cv.wait_until(lock, deadline.value_or(p->deadline), [&] { return p->done; })) {
    lock.unlock();
    abandon(p);
    throw SftpError("Timeout");
  }
  if (!p->error.empty()) throw SftpError(p->error);
  return std::move(p->reply);
}

namespace {
[[noreturn]] void throw_status(const SftpClient::Reply& r) {
  Reader rd(r.body);
  auto code = rd.u32();
  std::string msg = rd.empty() ? std::string() : rd.str();
  throw SftpError(status_word(code) + ": " + msg, static_cast<int>(code));
}
}  // namespace

void SftpClient::expect_ok(const Reply& r) {
  if (r.type != FXP_STATUS) throw SftpError("Unexpected packet");
  Reader rd(r.body);
  if (rd.u32() != FX_OK) throw_status(r);
}

std::string SftpClient::expect_handle(const Reply& r) {
  if (r.type == FXP_STATUS) throw_status(r);
  if (r.type != FXP_HANDLE) throw SftpError("Unexpected packet");
  Reader rd(r.body);
  auto h = rd.str();
  // Every later request carries the handle: a long one would be copied into
  // each of them.
  const auto max = limits().max_handle;
  if (h.size() > max) throw SftpError("Unexpected packet: handle longer than " + std::to_string(max) + " bytes");
  return h;
}

Attrs SftpClient::expect_attrs(const Reply& r) {
  if (r.type == FXP_STATUS) throw_status(r);
  if (r.type != FXP_ATTRS) throw SftpError("Unexpected packet");
  Reader rd(r.body);
  return rd.attrs();
}

std::string SftpClient::realpath(const std::string& path, std::optional<Deadline> deadline) {
  std::string body;
  put_str(body, path);
  auto r = wait(send(FXP_REALPATH, body), deadline);
  if (r.type == FXP_STATUS) throw_status(r);
  if (r.type != FXP_NAME) throw SftpError("Unexpected packet");
  Reader rd(r.body);
  if (rd.u32() == 0) throw SftpError("Unexpected packet");
  return rd.str();
}

Attrs SftpClient::stat(const std::string& path) {
  std::string body;
  put_str(body, path);
  return expect_attrs(wait(send(FXP_STAT, body)));
}

Attrs SftpClient::lstat(const std::string& path) {
  std::string body;
  put_str(body, path);
  return expect_attrs(wait(send(FXP_LSTAT, body)));
}

Attrs SftpClient::fstat(const std::string& handle) {
  std::string body;
  put_str(body, handle);
  return expect_attrs(wait(send(FXP_FSTAT, body)));
}

std::string path_body(const std::string& s) {
  std::string body;
  put_str(body, s);
  return body;
}

std::string open_body(const std::string& path, std::uint32_t pflags, std::optional<std::uint32_t> mode) {
  std::string body;
  put_str(body, path);
  put_u32(body, pflags);
  if (mode) {
    put_u32(body, 0x4);  // permissions
    put_u32(body, *mode);
  } else {
    put_u32(body, 0);  // no attributes
  }
  return body;
}

std::string SftpClient::open(const std::string& path, std::uint32_t pflags) {
  return expect_handle(wait(send(FXP_OPEN, open_body(path, pflags))));
}

std::string SftpClient::opendir(const std::string& path) {
  std::string body;
  put_str(body, path);
  return expect_handle(wait(send(FXP_OPENDIR, body)));
}

void SftpClient::close(const std::string& handle) {
  std::string body;
  put_str(body, handle);
  expect_ok(wait(send(FXP_CLOSE, body)));
}

void SftpClient::close_nowait(const std::string& handle) {
  std::string body;
  put_str(body, handle);
  try {
    abandon(send(FXP_CLOSE, body));
  } catch (const SftpError&) {
  }
}

void SftpClient::mkdir(const std::string& path) {
  std::string body;
  put_str(body, path);
  put_u32(body, 0);
  expect_ok(wait(send(FXP_MKDIR, body)));
}

void SftpClient::rmdir(const std::string& path) {
  std::string body;
  put_str(body, path);
  expect_ok(wait(send(FXP_RMDIR, body)));
}

void SftpClient::remove(const std::string& path) {
  std::string body;
  put_str(body, path);
  expect_ok(wait(send(FXP_REMOVE, body)));
}

void SftpClient::rename(const std::string& from, const std::string& to) {
  std::string body;
  put_str(body, from);
  put_str(body, to);
  expect_ok(wait(send(FXP_RENAME, body)));
}

std::string SftpClient::readlink(const std::string& path) {
  std::string body;
  put_str(body, path);
  auto r = wait(send(FXP_READLINK, body));
  if (r.type == FXP_STATUS) throw_status(r);
  if (r.type != FXP_NAME) throw SftpError("Unexpected packet");
  Reader rd(r.body);
  if (rd.u32() == 0) throw SftpError("Unexpected packet");
  return rd.str();
}

std::optional<std::string> SftpClient::read(const std::string& handle, std::uint64_t offset, std::uint32_t len) {
  std::string body;
  put_str(body, handle);
  put_u64(body, offset);
  put_u32(body, len);
  auto r = wait(send(FXP_READ, body));
  if (r.type == FXP_STATUS) {
    Reader rd(r.body);
    if (rd.u32() == FX_EOF) return std::nullopt;
    throw_status(r);
  }
  if (r.type != FXP_DATA) throw SftpError("Unexpected packet");
  Reader rd(r.body);
  return rd.str();
}

void SftpClient::write(const std::string& handle, std::uint64_t offset, const std::string& data) {
  std::string body;
  put_str(body, handle);
  put_u64(body, offset);
  put_str(body, data);
  expect_ok(wait(send(FXP_WRITE, body)));
}

std::vector<DirItem> SftpClient::read_dir(const std::string& path, const Listing& how) {
  const std::size_t most = how.most;
  const auto& until = how.until;
  auto handle = opendir(path);
  const std::size_t max_entries = limits().max_entries;
  const std::size_t max_bytes = limits().max_listing_bytes;
  std::vector<DirItem> items;
  std::size_t held = 0;  // the names and the records of `items`
  // Several READDIRs stay in flight on the handle; their answers are taken in
  // the order the requests went out, so the names keep the server's order
  // whatever order the answers come in. Two at first (a small folder ends in
  // one round trip), doubling with each answer that carries names, as long
  // as the answers in flight stay within a few MiB by the largest one seen:
  // what is in flight when the listing stops (a limit, an error) still has to
  // be read and thrown away before the session's next answer, and the
  // liveness probe that follows a failure must not time out behind it.
  const std::size_t max_depth = std::max<std::size_t>(how.in_flight, 1);
  constexpr std::size_t kInFlightBytes = 4u << 20;
  std::size_t depth = std::min<std::size_t>(2, max_depth);
  bool found = false;
  std::size_t largest = 0;
  std::deque<std::shared_ptr<Pending>> inflight;
  auto drop_all = [&] {
    for (auto& p : inflight) abandon(p);
    inflight.clear();
  };
  try {
    std::string body;
    put_str(body, handle);
    for (;;) {
      while (inflight.size() < depth) {
        if (how.before_request) how.before_request();
        inflight.push_back(send(FXP_READDIR, body));
      }
      auto p = std::move(inflight.front());
      inflight.pop_front();
      auto r = wait(p);
      if (r.type == FXP_STATUS) {
        Reader rd(r.body);
        if (rd.u32() == FX_EOF) break;  // what the later requests bring is not looked at
        throw_status(r);
      }
      if (r.type != FXP_NAME) throw SftpError("Unexpected packet");
      Reader rd(r.body);
      auto n = rd.u32();
      if (n > max_entries - items.size()) {
        throw SftpError("Limit exceeded: more than " + std::to_string(max_entries) + " entries in " + path);
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        DirItem it;
        it.name = rd.str();
        it.links = links_of_long_name(rd.view());  // the long form of the name, for people
        it.attrs = rd.attrs();
        held += sizeof(DirItem) + it.name.size();
        if (held > max_bytes) {
          throw SftpError("Limit exceeded: more than " + size_text(max_bytes) + " of names in " + path);
        }
        if (until && !found) found = until(it);
        items.push_back(std::move(it));
      }
      if (items.size() >= most || found) break;
      largest = std::max(largest, r.body.size());
      const std::size_t cap = std::clamp<std::size_t>(kInFlightBytes / std::max<std::size_t>(largest, 1), 1, max_depth);
      if (n > 0) depth = std::min(depth * 2, cap);
      depth = std::min(depth, cap);
    }
  } catch (...) {
    drop_all();
    close_nowait(handle);
    if (held > kKeptInput) {
      items = {};
      platform::give_back_free_memory();
    }
    throw;
  }
  drop_all();
  if (how.await_close) close(handle);
  else close_nowait(handle);
  return items;
}

std::uint64_t SftpClient::read_stream(const std::string& handle, std::uint64_t offset, std::uint64_t max,
                                      const std::function<bool(const char*, std::size_t)>& sink,
                                      std::optional<std::uint64_t> expected_end) {
  struct Req {
    std::uint64_t off;
    std::uint32_t len;
    std::shared_ptr<Pending> p;
  };
  const std::uint32_t chunk = read_size_;
  const std::size_t depth = std::clamp<std::size_t>((8u << 20) / chunk, 16, 256);
  std::deque<Req> q;
  const std::uint64_t end = (max > UINT64_MAX - offset) ? UINT64_MAX : offset + max;
  std::uint64_t next = offset;
  std::uint64_t total = 0;
  auto issue = [&](std::uint64_t off, std::uint32_t len, bool front) {
    std::string body;
    put_str(body, handle);
    put_u64(body, off);
    put_u32(body, len);
    Req r{off, len, send(FXP_READ, body)};
    if (front) q.push_front(std::move(r));
    else q.push_back(std::move(r));
  };
  auto drop_all = [&] {
    for (auto& r : q) abandon(r.p);
    q.clear();
  };
  // Up to the expected end, then one request beyond it at a time: a file
  // that grew keeps answering it with data, and the stream goes on.
  std::uint64_t expected = expected_end && *expected_end >= offset ? *expected_end : UINT64_MAX;
  std::size_t beyond = 0;  // requests in flight starting at or past `expected`
  bool eof = false;
  try {
    for (;;) {
      while (!eof && q.size() < depth && next < end && (next < expected || beyond == 0)) {
        auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, end - next));
        if (next < expected) len = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, expected - next));
        else ++beyond;
        issue(next, len, false);
        next += len;
      }
      if (q.empty()) break;
      Req r = std::move(q.front());
      q.pop_front();
      if (r.off >= expected) {
        // The file goes on past where it was believed to end.
        --beyond;
        expected = UINT64_MAX;
      }
      auto rep = wait(r.p);
      if (rep.type == FXP_STATUS) {
        Reader rd(rep.body);
        if (rd.u32() == FX_EOF) {
          eof = true;
          drop_all();
          break;
        }
        throw_status(rep);
      }
      if (rep.type != FXP_DATA) throw SftpError("Unexpected packet");
      Reader rd(rep.body);
      auto n = rd.u32();
      if (n > r.len || n + 4 > rep.body.size()) throw SftpError("Unexpected packet");
      if (n == 0) {
        eof = true;
        drop_all();
        break;
      }
      total += n;
      if (!sink(rep.body.data() + 4, n)) {
        drop_all();
        break;
      }
      if (n < r.len) issue(r.off + n, r.len - n, true);
    }
  } catch (...) {
    drop_all();
    throw;
  }
  return total;
}

// ---- writer ----

void InflightBudget::on_send(Clock::time_point at) {
  if (!round_start_) round_start_ = at;
}

void InflightBudget::on_reply(std::size_t len, Clock::time_point at) {
  round_bytes_ += len;
  if (round_bytes_ < budget_ || !round_start_ || at <= *round_start_) return;
  // The best rate of the last rounds: one slow round (a pause of the server,
  // of the disk or of this process) does not shrink the budget.
  double seconds = std::chrono::duration<double>(at - *round_start_).count();
  const double before = *std::max_element(rates_.begin(), rates_.end());
  const double now = double(round_bytes_) / seconds;
  rates_[round_++ % rates_.size()] = now;
  double rate = *std::max_element(rates_.begin(), rates_.end());
  double carried = rate * std::chrono::duration<double>(path_rtt_).count();
  double wanted = carried + double(kQueue);
  // A rate that grew by a quarter with the budget: the path carries more
  // than the budget fills, and the next round tries twice as much, within
  // twice what the path itself carried (a server slow to answer is no
  // longer path).
  if (starting_ && now >= 1.25 * before) {
    wanted = std::max(wanted, std::min(2.0 * double(budget_), 2.0 * carried + double(kQueue)));
  } else {
    starting_ = false;
  }
  budget_ = static_cast<std::size_t>(std::clamp(wanted, double(kQueue), double(kMax)));
  round_start_ = at;
  round_bytes_ = 0;
}

FileWriter::FileWriter(SftpClient& client, std::string handle, std::uint64_t offset)
    : client_(client),
      handle_(std::move(handle)),
      offset_(offset),
      piece_(std::min<std::size_t>(kPiece, client_.write_size())),
      request_overhead_(SftpClient::kHeader + 4 + handle_.size() + 12 + kKeptPerRequest),
      budget_(client_.path_rtt()) {}

FileWriter::~FileWriter() {
  for (auto& f : inflight_) client_.abandon(f.p);
}

void FileWriter::wait_oldest() {
  InFlight f = std::move(inflight_.front());
  inflight_.pop_front();
  inflight_bytes_ -= f.cost;
  auto reply = client_.wait(f.p);
  SftpClient::expect_ok(reply);
  budget_.on_reply(f.cost, reply.at);
}

void FileWriter::write(const char* data, std::size_t len) {
  while (len > 0) {
    std::size_t n = std::min(piece_, len);
    // A request costs its whole packet and what is kept for its answer, not
    // only its payload: a server that takes tiny writes cannot make
    // countless requests fit the budget.
    const std::size_t cost = n + request_overhead_;
    while (!inflight_.empty() && inflight_bytes_ + cost > budget_.bytes()) wait_oldest();
    std::string pkt;
    pkt.reserve(SftpClient::kHeader + handle_.size() + n + 16);
    pkt.resize(SftpClient::kHeader);
    put_str(pkt, handle_);
    put_u64(pkt, offset_);
    put_u32(pkt, static_cast<std::uint32_t>(n));
    pkt.append(data, n);
    budget_.on_send(Clock::now());
    inflight_.push_back({client_.send_framed(FXP_WRITE, std::move(pkt)), cost});
    inflight_bytes_ += cost;
    offset_ += n;
    data += n;
    len -= n;
  }
}

void FileWriter::finish() {
  while (!inflight_.empty()) wait_oldest();
}

}  // namespace tarnel::sftp
