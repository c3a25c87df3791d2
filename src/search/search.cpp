#include "search/search.hpp"

#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/command.hpp"
#include "lib/runtime.hpp"
#include "lib/unicode.hpp"
#include "search/walker.hpp"

namespace tarnel::search {

namespace {

// A compiled expression, shared read-only by the walker threads.
//
// "^" and "$" anchor at every line, in the whole content tested before the
// split as in each line after it; "\r\n" ends a line as "\n" does, so "$"
// also matches before the "\r" of a CRLF line.
class Expression {
 public:
  Expression(const std::string& text, bool caseless) {
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_MULTILINE |
                            PCRE2_NEVER_BACKSLASH_C | (caseless ? PCRE2_CASELESS : 0);
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    if (!context) throw std::bad_alloc();
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANYCRLF);
    int code = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options, &code, &offset,
                          context.get());
    if (!code_) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(code, message, sizeof message);
      throw CommandError("Expression régulière invalide : " + std::string(reinterpret_cast<char*>(message)) +
                         " at offset " + std::to_string(offset));
    }
    // Without JIT (a machine that refuses executable memory) the interpreter
    // gives the same answers.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~Expression() { pcre2_code_free(code_); }
  Expression(const Expression&) = delete;
  Expression& operator=(const Expression&) = delete;

  const pcre2_code* code() const { return code_; }

 private:
  pcre2_code* code_ = nullptr;
};

// The match state of one walker thread.
class Matcher {
 public:
  explicit Matcher(const Expression& ex)
      : code_(ex.code()),
        data_(pcre2_match_data_create_from_pattern(code_, nullptr)),
        context_(pcre2_match_context_create(nullptr)),
        stack_(pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr)) {
    if (!data_ || !context_) throw std::bad_alloc();
    // A pattern that backtracks without end on some text gives up there and
    // counts as no match.
    pcre2_set_match_limit(context_, 10000000);
    if (stack_) pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  ~Matcher() {
    pcre2_jit_stack_free(stack_);
    pcre2_match_context_free(context_);
    pcre2_match_data_free(data_);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Any failure other than "no match" (a limit reached) is no match too.
  bool matches(std::string_view text) {
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data_,
                       context_) >= 0;
  }

 private:
  const pcre2_code* code_;
  pcre2_match_data* data_;
  pcre2_match_context* context_;
  pcre2_jit_stack* stack_;
};

// The first kMaxTextChars characters of `line`, invalid bytes as U+FFFD.
std::string hit_text(std::string_view line) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size() && chars < kMaxTextChars; ++chars) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      out += line[i++];
      continue;
    }
    std::size_t len = unicode::utf8_sequence(line, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(line, i, len);
      i += len;
    }
  }
  return out;
}

// Reads a regular file of at most kMaxFileSize bytes into `buf`; false when
// it cannot be read, is not a regular file or is too large.
bool read_file(const std::string_view path, std::string& buf) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    ::close(fd);
    return false;
  }
  // One byte more than the size shows a file that grew meanwhile.
  std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  buf.resize(want);
  std::size_t got = 0;
  bool ok = true;
  for (;;) {
    if (got == buf.size()) {
      if (buf.size() > kMaxFileSize) break;
      buf.resize(std::min(buf.size() * 2, kMaxFileSize + 1));
    }
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  return ok && got <= kMaxFileSize;
}

// The hits of one file (none when it is skipped).
std::vector<SearchHit> scan_file(const WalkEntry& entry, const std::string& display_root, Matcher& matcher,
                                 std::string& buf) {
  std::vector<SearchHit> hits;
  if (!read_file(entry.path, buf)) return hits;
  std::string_view content = buf;
  if (std::memchr(content.data(), 0, std::min(content.size(), kBinaryProbe))) return hits;
  if (!matcher.matches(content)) return hits;
  std::string path = display_root + "/" + unicode::lossy_utf8(entry.rel);
  std::uint32_t number = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    ++number;
    if (matcher.matches(line)) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      hits.push_back({path, number, hit_text(line)});
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return hits;
}

unsigned walker_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, kMaxThreads);
}

}  // namespace

Json to_json(const SearchHit& hit) {
  Json j = Json::object();
  j["path"] = hit.path;
  j["line"] = hit.line;
  j["text"] = hit.text;
  return j;
}

Json to_json(const std::vector<SearchHit>& hits) {
  Json list = Json::array();
  for (const auto& h : hits) list.push_back(to_json(h));
  return list;
}

std::atomic<std::uint64_t>& search_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

bool search_entry_filter(std::string_view name) { return name != ".git" && name != "node_modules"; }

std::string literal_expression(std::string_view pattern) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(pattern.size() * 2);
  for (char ch : pattern) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || std::isalnum(c)) {
      out += ch;
    } else if (c >= 0x20 && c < 0x7F) {
      out += '\\';
      out += ch;
    } else {
      // Control characters by number: a backslash before them means nothing.
      out += "\\x{";
      out += hex[c >> 4];
      out += hex[c & 15];
      out += '}';
    }
  }
  return out;
}

bool has_upper_case(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size();) {
    char32_t c = unicode::next_code_point(pattern, i);
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= 0xC0 && c != 0xFFFD && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE)) return true;
  }
  return false;
}

std::vector<SearchHit> search_regex_walk(const std::string& root, const std::string& pattern, bool regex,
                                         std::size_t limit, std::optional<std::uint64_t> generation) {
  Expression expression(regex ? pattern : literal_expression(pattern), !has_upper_case(pattern));
  std::string display_root = root;
  while (!display_root.empty() && display_root.back() == '/') display_root.pop_back();

  unsigned threads = walker_threads();
  std::vector<std::unique_ptr<Matcher>> matchers;
  for (unsigned i = 0; i < threads; ++i) matchers.push_back(std::make_unique<Matcher>(expression));
  std::vector<std::string> buffers(threads);
  std::atomic<bool> stop{false};
  std::mutex hits_mutex;
  std::vector<SearchHit> hits;

  WalkOptions options{threads, search_entry_filter};
  walk(root, options, [&](const WalkEntry& entry) {
    if (stop.load(std::memory_order_relaxed)) return false;
    if (generation && search_generation().load() != *generation) return false;
    if (entry.kind != WalkEntry::Kind::File) return true;
    auto found = scan_file(entry, display_root, *matchers[entry.worker], buffers[entry.worker]);
    // A large file's buffer is not kept for the rest of the walk.
    if (buffers[entry.worker].capacity() > (1u << 20)) std::string().swap(buffers[entry.worker]);
    if (found.empty()) return true;
    std::lock_guard lock(hits_mutex);
    hits.insert(hits.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    if (hits.size() >= limit) {
      stop = true;
      return false;
    }
    return true;
  });

  std::sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    int c = a.path.compare(b.path);
    return c != 0 ? c < 0 : a.line < b.line;
  });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

std::vector<SearchHit> search_local(const std::string& root, const std::string& pattern, bool regex,
                                    std::size_t limit, std::optional<std::uint64_t> generation) {
  try {
    return blocking([&] { return search_regex_walk(root, pattern, regex, limit, generation); });
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw CommandError(std::string("Erreur interne : ") + e.what());
  } catch (...) {
    throw CommandError("Erreur interne");
  }
}

}  // namespace tarnel::search
