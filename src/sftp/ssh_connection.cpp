#include "sftp/ssh_connection.hpp"

#include <libssh/callbacks.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "platform/thread_priority.hpp"
#include "sftp/channel_window.hpp"

namespace tarnel::sftp {

void ensure_ssh_init() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

namespace {

struct Job {
  std::function<bool(ssh_session)> step;            // true when done
  std::function<void(const std::string&)> abort;    // the connection went away first
};

struct Slot {
  ssh_channel ch = nullptr;
  std::shared_ptr<ChannelSink> sink;
  std::deque<std::string> out;
  std::size_t out_off = 0;
  bool eof_requested = false;
  bool eof_sent = false;
  bool eof_seen = false;
  bool close_requested = false;
  // What the channel's receive window and its buffer can still hold, as
  // last known: the room a full-sized read made, less what was read since.
  std::size_t room = 0;
  // Bytes the channel's buffers hold (output, error output): what the
  // library said they held when data last came in, less what was read since.
  std::size_t held[2] = {0, 0};
  // For a sink that takes data at its own pace: what was read from the
  // channel and not yet handed to it (from `staged_at` on), and from which
  // stream.
  std::string staged;
  std::size_t staged_at = 0;
  bool staged_err = false;
  // The channel's receive window is chosen here, within the sink's budget
  // (channel_window.hpp).
  bool window_chosen = false;
  // Writes that found the peer's window full (SshChannel::window_waits).
  std::shared_ptr<std::atomic<std::uint64_t>> window_waits;
};

// Resolves and connects a TCP socket before the deadline. Returns the socket,
// or throws ConnectFailure.
int tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline) {
  struct Lookup {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    addrinfo* res = nullptr;
    bool abandoned = false;
  };
  auto lk = std::make_shared<Lookup>();
  platform::start_thread([lk, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::lock_guard lock(lk->m);
    if (lk->abandoned) {
      if (res) freeaddrinfo(res);
      return;
    }
    lk->rc = rc;
    lk->res = res;
    lk->done = true;
    lk->cv.notify_all();
  });
  addrinfo* res = nullptr;
  {
    std::unique_lock lock(lk->m);
    if (!lk->cv.wait_until(lock, deadline, [&] { return lk->done; })) {
      lk->abandoned = true;
      throw ConnectFailure(true, "");
    }
    if (lk->rc != 0) throw ConnectFailure(false, gai_strerror(lk->rc));
    res = lk->res;
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    if (rc != 0) {
      pollfd p{fd, POLLOUT, 0};
      for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0) {
          ::close(fd);
          freeaddrinfo(res);
          throw ConnectFailure(true, "");
        }
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (!(p.revents & POLLOUT) || err != 0) {
        last = std::strerror(err ? err : ECONNREFUSED);
        ::close(fd);
        continue;
      }
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  throw ConnectFailure(false, last);
}

}  // namespace

struct SshConnection::Impl {
  ssh_session session = nullptr;
  int sock = -1;
  int wake_fd = -1;
  ssh_event event = nullptr;
  Millis keepalive{30000};

  std::mutex mutex;
  std::deque<Job> incoming;
  // The thread waits in its poll, or is about to: only then does a new job
  // need the wake-up descriptor. Awake, it looks at `incoming` before it
  // sleeps again.
  bool sleeping = false;
  bool stop = false;
  bool finished = false;  // the thread has ended
  std::atomic<bool> closed{false};
  std::string reason;  // guarded by mutex

  // I/O thread only.
  std::vector<Job> active;
  std::map<std::uint64_t, Slot> slots;
  bool connected = false;
  bool socket_handed = false;  // ssh_connect has taken the socket
  Clock::time_point next_keepalive;
  // A channel's receive window is kept between kWindow and the size of
  // `kBuf`, a read's largest size (see drain()).
  static constexpr std::size_t kWindow = 4u << 20;
  static constexpr std::size_t kBuf = kWindow + (512u << 10);
  // Left uninitialised: a read fills only what it returns, and most reads
  // return far less than the whole, so most of these pages are never
  // touched (zeroing them cost every connection 4.5 MiB of page faults).
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBuf);
  // The library took channel data off the socket since the channels were
  // last served. Any call into it may do so (reading the other stream of a
  // channel, writing, a keepalive), leaving data in a channel's buffer that
  // no poll of the socket will announce: the loop then serves the channels
  // again instead of sleeping.
  bool data_taken = false;
  // Sets `data_taken`; shared by every channel of the session. The library
  // keeps a channel freed here until the peer closes it too, and may still
  // call it for that channel: it lives as long as this state, longer than
  // the session.
  ssh_channel_callbacks_struct notify{};

  std::atomic<std::uint64_t> next_channel{1};
  std::condition_variable done_cv;
  std::thread::id thread_id;

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Returns false when the job cannot be queued (the thread has ended).
  bool post(Job job) {
    {
      std::lock_guard lock(mutex);
      if (!finished && !stop) {
        // Jobs posted while the thread sleeps after one that woke it need
        // no wake-up of their own.
        const bool wake_needed = sleeping && incoming.empty();
        incoming.push_back(std::move(job));
        if (wake_needed) wake();
        return true;
      }
    }
    job.abort(closed_text());
    return false;
  }

  std::string closed_text() {
    std::lock_guard lock(mutex);
    return reason.empty() ? std::string("Connexion fermée") : reason;
  }

  void mark_closed(const std::string& why) {
    {
      std::lock_guard lock(mutex);
      if (reason.empty()) reason = why;
    }
    closed.store(true);
  }

  void close_slot(std::map<std::uint64_t, Slot>::iterator it, const std::string& why) {
    Slot& s = it->second;
    if (s.ch) {
      int status = ssh_channel_get_exit_status(s.ch);
      if (status >= 0) s.sink->on_exit_status(status);
      if (!ssh_channel_is_closed(s.ch) && !closed.load()) ssh_channel_close(s.ch);
      ssh_channel_free(s.ch);
    }
    auto sink = s.sink;
    slots.erase(it);
    sink->on_closed(why);
  }

  // Hands everything the channel holds (output, then error output) to its
  // sink; sets `failed` when the channel fails.
  //
  // A read that asks for more than the channel's window and buffer hold makes
  // the library grow the window to fit it, with a window-adjust message to
  // the peer. Reads of the whole buffer keep the window wide (a slow link
  // needs it so), but asked for every time they sent an adjustment every few
  // kilobytes taken. So the whole buffer is asked for once the room left
  // falls under kWindow (one adjustment per 512 KiB taken); the reads in
  // between ask for no more than the room left, which grows nothing.
  //
  // Only a buffer known to hold data is read: reading an empty one makes
  // the library poll the socket, and the loop's own poll follows anyway.
  void drain(Slot& s, bool& failed) {
    if (const std::size_t most = s.sink->accepts(); most != SIZE_MAX) {
      drain_paced(s, most, failed);
      return;
    }
    for (int err = 0; err < 2 && !failed; ++err) {
      while (s.held[err] > 0) {
        std::size_t want = 65536u;
        bool full = false;
        if (!err) {
          full = s.room < kWindow;
          want = full ? kBuf : s.room;
        }
        int n = ssh_channel_read_timeout(s.ch, buf.get(), static_cast<std::uint32_t>(want), err, 0);
        if (n > 0) {
          const auto got = static_cast<std::size_t>(n);
          if (!err) s.room = (full ? kBuf : s.room) - got;
          s.held[err] -= std::min(s.held[err], got);
          s.sink->on_data(buf.get(), got, err != 0);
          continue;
        }
        if (n == SSH_ERROR) failed = true;
        s.held[err] = 0;
        break;
      }
    }
  }

  // Drains a channel whose sink takes at most `most` bytes at a time, and
  // nothing while it waits (a terminal, at the page's pace). Every read
  // after which the channel's window is low grows it by some 1.25 MiB
  // (the library's own rule), whatever its buffer already holds: reads of a
  // sink's size, made while data keeps coming, would let the buffer grow
  // without end. So the buffer is read whole, and read again only once the
  // sink has taken all of it: what the channel holds stays within a window,
  // and the peer stops while the sink waits.
  void drain_paced(Slot& s, std::size_t most, bool& failed) {
    for (;;) {
      if (s.staged_at < s.staged.size()) {
        if (most == 0) return;
        const std::size_t n = std::min(most, s.staged.size() - s.staged_at);
        s.sink->on_data(s.staged.data() + s.staged_at, n, s.staged_err);
        s.staged_at += n;
        most = s.sink->accepts();
        continue;
      }
      s.staged.clear();
      s.staged_at = 0;
      if (s.window_chosen && grant_room(s, failed)) continue;
      if (failed) return;
      const int err = s.held[0] > 0 ? 0 : s.held[1] > 0 ? 1 : -1;
      if (err < 0 || most == 0) return;
      const std::size_t want = std::min(s.held[err], kBuf);
      s.staged.resize(want);
      int n = ssh_channel_read_timeout(s.ch, s.staged.data(), static_cast<std::uint32_t>(want), err, 0);
      if (n > 0) {
        s.staged.resize(static_cast<std::size_t>(n));
        s.staged_err = err != 0;
        s.held[err] -= std::min(s.held[err], s.staged.size());
        continue;
      }
      s.staged.clear();
      s.held[err] = 0;
      if (n == SSH_ERROR) {
        failed = true;
        return;
      }
    }
  }

  // Gives the peer of a channel whose window is chosen here the room its
  // sink's budget leaves beside what waits in the channel's buffers; the
  // read that sends the adjustment takes the output buffer into `staged`
  // (empty before): true when it took something.
  bool grant_room(Slot& s, bool& failed) {
    if (ssh_channel_is_closed(s.ch) || ssh_channel_is_eof(s.ch)) return false;
    const std::size_t budget = s.sink->window_budget();
    const std::size_t held = s.held[0] + s.held[1];
    const std::size_t room = channel_window::peer_room(s.ch);
    const std::size_t want = budget > held ? budget - held : 0;
    if (want <= room) return false;
    // One adjustment for a good part of the budget, unless the peer has
    // next to nothing left.
    const std::size_t more = want - room;
    if (more < kLeastGrant && room >= kLeastGrant) return false;
    const int n = channel_window::grant(s.ch, more, buf.get(), kBuf);
    if (n == SSH_ERROR) {
      failed = true;
      return false;
    }
    if (n <= 0) return false;
    s.staged.assign(buf.get(), static_cast<std::size_t>(n));
    s.staged_err = false;
    s.held[0] -= std::min(s.held[0], s.staged.size());
    return true;
  }
  static constexpr std::size_t kLeastGrant = 32u << 10;

  // Leaves the data in the channel's buffer, for drain(); `len` is all the
  // buffer holds. A channel freed here may still come: it has no slot.
  static int on_channel_data(ssh_session, ssh_channel ch, void*, uint32_t len, int is_stderr, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    self->data_taken = true;
    for (auto& [id, s] : self->slots) {
      if (s.ch == ch) {
        s.held[is_stderr ? 1 : 0] = len;
        break;
      }
    }
    return 0;
  }

  void watch(ssh_channel ch) {
    if (!notify.channel_data_function) {
      ssh_callbacks_init(&notify);
      notify.userdata = this;
      notify.channel_data_function = &Impl::on_channel_data;
    }
    ssh_set_channel_callbacks(ch, &notify);
  }

  void service_channels() {
    data_taken = false;
    for (auto it = slots.begin(); it != slots.end();) {
      Slot& s = it->second;
      if (s.close_requested) {
        auto next = std::next(it);
        close_slot(it, "closed");
        it = next;
        continue;
      }
      bool failed = false;
      // Reading first lets the library take in window adjustments before the
      // writes below; nothing reads the socket between those writes and the
      // next poll, so a later adjustment wakes the poll.
      drain(s, failed);
      while (!failed && !s.out.empty()) {
        join_small(s);
        auto& front = s.out.front();
        int n = ssh_channel_write(s.ch, front.data() + s.out_off,
                                  static_cast<std::uint32_t>(front.size() - s.out_off));
        if (n < 0) {
          failed = true;
          break;
        }
        s.out_off += static_cast<std::size_t>(n);
        if (s.out_off < front.size()) {  // the peer's window is full
          s.window_waits->fetch_add(1, std::memory_order_relaxed);
          break;
        }
        s.out.pop_front();
        s.out_off = 0;
      }
      if (!failed && s.out.empty() && s.eof_requested && !s.eof_sent) {
        s.eof_sent = true;
        ssh_channel_send_eof(s.ch);
      }
      if (!failed) drain(s, failed);
      if (!s.eof_seen && ssh_channel_is_eof(s.ch)) {
        s.eof_seen = true;
        s.sink->on_eof();
      }
      // What a paced sink has still to take of a channel the peer closed
      // keeps the channel until it has.
      const bool staged = s.staged_at < s.staged.size();
      if (failed || (ssh_channel_is_closed(s.ch) && !staged)) {
        auto next = std::next(it);
        std::string why = failed ? std::string(ssh_get_error(session)) : "closed";
        close_slot(it, why.empty() ? "closed" : why);
        it = next;
        continue;
      }
      ++it;
    }
  }

  // Small messages queued one after another go out as one channel write:
  // the library sends each write as a packet of its own, in a system call
  // of its own.
  static constexpr std::size_t kJoined = 16384;
  static void join_small(Slot& s) {
    if (s.out_off != 0 || s.out.size() < 2) return;
    if (s.out.front().size() + s.out[1].size() > kJoined) return;
    std::string joined;
    joined.reserve(kJoined);
    while (!s.out.empty() && joined.size() + s.out.front().size() <= kJoined) {
      joined += s.out.front();
      s.out.pop_front();
    }
    s.out.push_front(std::move(joined));
  }

  bool writes_pending() const {
    for (const auto& [id, s] : slots) {
      if (!s.out.empty()) return true;
    }
    return false;
  }

  bool session_gone() {
    if (!connected) return false;
    int st = ssh_get_status(session);
    return (st & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(session);
  }

  void fail_everything(const std::string& why) {
    for (auto& j : active) j.abort(why);
    active.clear();
    std::deque<Job> queued;
    {
      std::lock_guard lock(mutex);
      queued.swap(incoming);
    }
    for (auto& j : queued) j.abort(why);
    while (!slots.empty()) {
      auto it = slots.begin();
      Slot& s = it->second;
      if (s.ch) ssh_channel_free(s.ch);
      s.ch = nullptr;
      auto sink = s.sink;
      slots.erase(it);
      sink->on_closed(why);
    }
  }

  static int on_wake(socket_t fd, int, void*) {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
    return 0;
  }

  void wait_for_io(int timeout_ms) {
    if (event && !closed.load()) {
      ssh_event_dopoll(event, timeout_ms);
      return;
    }
    pollfd p[2] = {{wake_fd, POLLIN, 0}, {sock, POLLIN, 0}};
    int n = (closed.load() || sock < 0) ? 1 : 2;
    if (::poll(p, n, timeout_ms) > 0 && (p[0].revents & POLLIN)) on_wake(wake_fd, 0, nullptr);
  }

  // Waits for the socket, a wake-up or `timeout_ms`. A job queued while the
  // thread was awake sent no wake-up: it is looked for first.
  void sleep_for_io(int timeout_ms) {
    {
      std::lock_guard lock(mutex);
      if (!incoming.empty() || stop) timeout_ms = 0;
      sleeping = timeout_ms != 0;
    }
    wait_for_io(timeout_ms);
    if (sleeping) {
      std::lock_guard lock(mutex);
      sleeping = false;
    }
  }

  void loop() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stop) break;
        while (!incoming.empty()) {
          active.push_back(std::move(incoming.front()));
          incoming.pop_front();
        }
      }
      if (closed.load()) {
        fail_everything(closed_text());
        sleep_for_io(-1);
        continue;
      }
      for (std::size_t i = 0; i < active.size();) {
        bool done = false;
        try {
          done = active[i].step(session);
        } catch (const std::exception& e) {
          active[i].abort(e.what());
          done = true;
        }
        if (done) {
          active.erase(active.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
      if (connected && !event) {
        // The handshake is over: from now on libssh's own poll loop serves the
        // session, with our wake-up descriptor beside it.
        event = ssh_event_new();
        ssh_event_add_session(event, session);
        ssh_event_add_fd(event, wake_fd, POLLIN, &Impl::on_wake, nullptr);
        next_keepalive = Clock::now() + keepalive;
      }
      if (connected) service_channels();
      if (session_gone()) {
        std::string why = ssh_get_error(session);
        mark_closed(why.empty() ? "Connection lost" : why);
        fail_everything(closed_text());
        continue;
      }
      auto now = Clock::now();
      if (connected && now >= next_keepalive) {
        ssh_send_keepalive(session);
        next_keepalive = now + keepalive;
      }
      int timeout = 1000;
      if (!active.empty() || writes_pending()) timeout = 10;
      if (data_taken) timeout = 0;
      if (connected) {
        auto ka = std::chrono::duration_cast<Millis>(next_keepalive - now).count();
        if (ka < timeout) timeout = static_cast<int>(ka < 0 ? 0 : ka);
      }
      sleep_for_io(timeout);
    }
    // Stopped: release everything on this thread.
    mark_closed("Connexion fermée");
    fail_everything(closed_text());
    // The library closes the socket handed to it as a descriptor when the
    // link fails (its number may then already belong to another descriptor),
    // but only lets go of it when the session ends: then it is ours to close,
    // as it is before the library took it.
    const bool ours = sock >= 0 && (!socket_handed || ssh_get_fd(session) == sock);
    if (connected && ssh_is_connected(session)) say_goodbye();
    if (event) {
      ssh_event_remove_fd(event, wake_fd);
      ssh_event_remove_session(event, session);
      ssh_event_free(event);
      event = nullptr;
    }
    ssh_free(session);
    session = nullptr;
    if (ours) ::close(sock);
    sock = -1;
    // The crypto library's state for this thread goes now, before the thread
    // waiting for this one goes on: left to the thread's end, it would be
    // freed after that wait, and a process that exits right then frees it
    // twice (the library's exit handler frees every thread's state without
    // waiting for threads that are ending).
    OPENSSL_thread_stop();
    std::lock_guard lock(mutex);
    finished = true;
    ::close(wake_fd);
    wake_fd = -1;
    done_cv.notify_all();
  }

  // Tells the server that the connection ends (SSH_MSG_DISCONNECT), then
  // closes it. The library writes a message straight to the socket only when
  // its last poll found the socket writable with nothing left to send;
  // otherwise it queues it, and closing the socket just after would lose it.
  // The channels' closing has just written: first let a poll turn send what
  // is queued and find the socket writable again (a turn that began with
  // nothing queued and ended so), within a short time.
  void say_goodbye() {
    const auto until = Clock::now() + Millis(500);
    while (event) {
      const bool queued_before = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
      auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
      if (left <= 0) break;
      // Without anything queued the socket is at once writable: no wait.
      if (ssh_event_dopoll(event, queued_before ? static_cast<int>(std::min<long long>(left, 50)) : 0) == SSH_ERROR) {
        break;
      }
      if (!ssh_is_connected(session)) return;
      const bool queued_after = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
      if (!queued_before && !queued_after) break;
    }
    ssh_disconnect(session);
  }

  // Asks the thread to stop and, unless called on it, waits for its end.
  void stop_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    stop = true;
    if (finished) return;
    wake();
    if (std::this_thread::get_id() == thread_id) return;
    done_cv.wait_for(lock, limit, [&] { return finished; });
  }
};

namespace {

// Connections still running at exit are ended before the libraries' own
// exit handlers free what their threads use.
std::mutex g_live_mutex;
std::vector<std::weak_ptr<SshConnection::Impl>> g_live;

void stop_all_at_exit() {
  std::vector<std::shared_ptr<SshConnection::Impl>> live;
  {
    std::lock_guard lock(g_live_mutex);
    for (auto& w : g_live) {
      if (auto p = w.lock()) live.push_back(p);
    }
  }
  for (auto& p : live) p->stop_and_wait(std::chrono::milliseconds(500));
}

void track(const std::shared_ptr<SshConnection::Impl>& impl) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(stop_all_at_exit); });
  std::lock_guard lock(g_live_mutex);
  std::erase_if(g_live, [](const auto& w) { return w.expired(); });
  g_live.push_back(impl);
}

}  // namespace

SshConnection::SshConnection(const ConnectOptions& opts) : opts_(opts), impl_(std::make_shared<Impl>()) {}

bool SshConnection::is_closed() const { return impl_->closed.load(); }

std::string SshConnection::closed_reason() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reason;
}

std::shared_ptr<SshConnection> SshConnection::open(const ConnectOptions& opts, Deadline deadline) {
  ensure_ssh_init();
  int fd = tcp_connect(opts.host, opts.port, deadline);
  std::shared_ptr<SshConnection> conn(new SshConnection(opts));
  auto& impl = *conn->impl_;
  impl.keepalive = limits().keepalive;
  impl.sock = fd;
  impl.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ssh_session s = ssh_new();
  impl.session = s;
  int zero = 0, one = 1;
  unsigned int port = opts.port;
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &zero);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &zero);  // the program resolves the client itself
  ssh_options_set(s, SSH_OPTIONS_HOST, opts.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  if (!opts.user.empty()) ssh_options_set(s, SSH_OPTIONS_USER, opts.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &one);
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  // Never read the user's known_hosts files through the library.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (!opts.host_key_algorithms.empty()) {
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, opts.host_key_algorithms.c_str());
  }
  ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES,
                  "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
                  "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT,
                  opts.agent_socket.empty() ? "/nonexistent" : opts.agent_socket.c_str());
  ssh_set_blocking(s, 0);

  auto impl_ptr = conn->impl_;
  {
    std::lock_guard lock(impl_ptr->mutex);
    // The connection outlives the call that opened it (a tool call's
    // reconnection among them): its thread keeps the program's priority.
    impl_ptr->thread_id = platform::start_thread([impl_ptr] { impl_ptr->loop(); });
  }
  track(impl_ptr);

  std::string error;
  Impl* raw = impl_ptr.get();
  auto w = conn->run(
      [raw](ssh_session session) {
        raw->socket_handed = true;
        int rc = ssh_connect(session);
        if (rc == SSH_AGAIN) return false;
        if (rc != SSH_OK) throw SshError(ssh_get_error(session));
        raw->connected = true;
        return true;
      },
      deadline, &error);
  if (w == Wait::Timeout) throw ConnectFailure(true, "");
  if (w == Wait::Closed) throw ConnectFailure(false, error);
  return conn;
}

SshConnection::~SshConnection() { impl_->stop_and_wait(std::chrono::seconds(3)); }

void SshConnection::disconnect() { impl_->stop_and_wait(std::chrono::seconds(3)); }

SshConnection::Wait SshConnection::run(const std::function<bool(ssh_session)>& step, Deadline deadline,
                                       std::string* error) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    bool failed = false;
    std::string error;
  };
  auto st = std::make_shared<State>();
  const auto* step_ptr = &step;
  Job job;
  job.step = [st, step_ptr](ssh_session s) -> bool {
    std::lock_guard lock(st->m);
    if (st->cancelled || st->done) return true;
    bool finished = false;
    try {
      finished = (*step_ptr)(s);
    } catch (const std::exception& e) {
      st->failed = true;
      st->error = e.what();
      finished = true;
    }
    if (finished) {
      st->done = true;
      st->cv.notify_all();
    }
    return finished;
  };
  job.abort = [st](const std::string& why) {
    std::lock_guard lock(st->m);
    if (st->done || st->cancelled) return;
    st->done = true;
    st->failed = true;
    st->error = why;
    st->cv.notify_all();
  };
  impl_->post(std::move(job));
  std::unique_lock lock(st->m);
  if (!st->cv.wait_until(lock, deadline, [&] { return st->done; })) {
    st->cancelled = true;
    return Wait::Timeout;
  }
  if (st->failed) {
    if (error) *error = st->error;
    return Wait::Closed;
  }
  return Wait::Done;
}

void SshConnection::post(std::function<void(ssh_session)> action) {
  Job job;
  job.step = [action = std::move(action)](ssh_session s) {
    action(s);
    return true;
  };
  job.abort = [](const std::string&) {};
  impl_->post(std::move(job));
}

std::shared_ptr<SshChannel> SshConnection::open_channel(std::shared_ptr<ChannelSink> sink, Deadline deadline) {
  auto id = impl_->next_channel.fetch_add(1);
  Impl* raw = impl_.get();
  ssh_channel ch = nullptr;
  std::string error;
  auto window_waits = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto w = run(
      [&](ssh_session s) {
        if (!ch) {
          ch = ssh_channel_new(s);
          if (!ch) throw SshError(ssh_get_error(s));
        }
        int rc = ssh_channel_open_session(ch);
        if (rc == SSH_AGAIN) return false;
        if (rc != SSH_OK) {
          std::string e = ssh_get_error(s);
          ssh_channel_free(ch);
          ch = nullptr;
          throw SshError(e.empty() ? "channel open failed" : e);
        }
        Slot slot;
        slot.ch = ch;
        slot.sink = sink;
        slot.window_chosen = sink->window_budget() != SIZE_MAX && channel_window::take_over(ch);
        slot.window_waits = window_waits;
        raw->watch(ch);
        raw->slots.emplace(id, std::move(slot));
        return true;
      },
      deadline, &error);
  if (w == Wait::Timeout) {
    // The half-open channel is freed on the I/O thread.
    post([ch](ssh_session) {
      if (ch) ssh_channel_free(ch);
    });
    throw SshError("Timeout");
  }
  if (w == Wait::Closed) throw SshError(error);
  return std::shared_ptr<SshChannel>(new SshChannel(shared_from_this(), id, std::move(window_waits)));
}

SshConnection::HostKey SshConnection::server_key() {
  HostKey out;
  std::string error;
  auto w = run(
      [&](ssh_session s) {
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(s, &key) != SSH_OK) throw SshError(ssh_get_error(s));
        char* b64 = nullptr;
        if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) {
          ssh_key_free(key);
          throw SshError("cannot export the server key");
        }
        out.type = ssh_key_type_to_char(ssh_key_type(key));
        out.base64 = b64;
        ssh_string_free_char(b64);
        ssh_key_free(key);
        return true;
      },
      Clock::now() + std::chrono::seconds(5), &error);
  if (w != Wait::Done) throw SshError(error.empty() ? "Timeout" : error);
  return out;
}

// ---- channels ----

SshChannel::~SshChannel() { close(); }

void SshChannel::write(std::string data) {
  if (data.empty()) return;
  auto id = id_;
  auto* impl = conn_->impl_.get();
  conn_->post([impl, id, data = std::move(data)](ssh_session) mutable {
    auto it = impl->slots.find(id);
    if (it != impl->slots.end()) it->second.out.push_back(std::move(data));
  });
}

void SshChannel::send_eof() {
  auto id = id_;
  auto* impl = conn_->impl_.get();
  conn_->post([impl, id](ssh_session) {
    auto it = impl->slots.find(id);
    if (it != impl->slots.end()) it->second.eof_requested = true;
  });
}

void SshChannel::close() {
  if (closed_.exchange(true)) return;
  auto id = id_;
  auto* impl = conn_->impl_.get();
  conn_->post([impl, id](ssh_session) {
    auto it = impl->slots.find(id);
    if (it != impl->slots.end()) it->second.close_requested = true;
  });
}

void SshChannel::resume() {
  // Any job wakes the thread, which then serves every channel.
  conn_->post([](ssh_session) {});
}

void SshChannel::request(const std::function<int(ssh_channel)>& call, Deadline deadline) {
  auto id = id_;
  auto* impl = conn_->impl_.get();
  std::string error;
  auto w = conn_->run(
      [&](ssh_session s) {
        auto it = impl->slots.find(id);
        if (it == impl->slots.end()) throw SshError("channel closed");
        int rc = call(it->second.ch);
        if (rc == SSH_AGAIN) return false;
        if (rc != SSH_OK) {
          std::string e = ssh_get_error(s);
          throw SshError(e.empty() ? "channel request refused" : e);
        }
        return true;
      },
      deadline, &error);
  if (w == SshConnection::Wait::Timeout) throw SshError("Timeout");
  if (w == SshConnection::Wait::Closed) throw SshError(error);
}

void SshChannel::request_subsystem(const std::string& name, Deadline deadline) {
  request([&](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); }, deadline);
}

void SshChannel::request_exec(const std::string& command, Deadline deadline) {
  request([&](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); }, deadline);
}

void SshChannel::request_pty(const std::string& term, int cols, int rows, Deadline deadline) {
  request([&](ssh_channel ch) { return ssh_channel_request_pty_size(ch, term.c_str(), cols, rows); },
          deadline);
}

void SshChannel::request_shell(Deadline deadline) {
  request([&](ssh_channel ch) { return ssh_channel_request_shell(ch); }, deadline);
}

void SshChannel::request_env(const std::string& name, const std::string& value, Deadline deadline) {
  request([&](ssh_channel ch) { return ssh_channel_request_env(ch, name.c_str(), value.c_str()); },
          deadline);
}

void SshChannel::change_pty_size(int cols, int rows) {
  auto id = id_;
  auto* impl = conn_->impl_.get();
  conn_->post([impl, id, cols, rows](ssh_session) {
    auto it = impl->slots.find(id);
    if (it != impl->slots.end()) ssh_channel_change_pty_size(it->second.ch, cols, rows);
  });
}

}  // namespace tarnel::sftp
