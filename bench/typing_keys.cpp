// The X side of bench/typing: sends keys with XTest and watches the screen
// for the characters they type, on one clock (CLOCK_REALTIME, shared with
// the page's performance.timeOrigin + performance.now()).
//
//   bench_typing_keys X Y ADVANCE HEIGHT GROUPS GAP_MS
//
// X, Y: where the first character goes on the screen (the left edge of its
// cell and the top of its line, fractions allowed); ADVANCE: the width of one
// character cell; HEIGHT: the line's height. Each of GROUPS groups types 20
// "m" one after the other into the empty line, one every GAP_MS (0: all at
// once), then removes them with 20 BackSpace and waits until the line is as
// it was. For each key it prints
//   KEY <n> <sent> <painted>
// (ms since the epoch): when the key was handed to the X server, and when a
// look at the screen first found the inside of that key's cell changed. The
// screen is read (XGetImage of the line) about every millisecond, so a
// paint is seen at most a look later than it reached the X server.
//
// The inside of a cell leaves out its edges, where the caret stands before
// and after the character (a caret blinking there is no paint of the
// character). Before the first group the line is watched for 1.5 s with no
// key sent: any change inside the cells then (a caret or anything else
// blinking in them, a wrong place) stops the run.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kKeys = 20;           // keys per group
constexpr double kPaintLimit = 10000;  // ms a key may take to show before the run stops

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

void sleep_ms(double ms) {
  if (ms <= 0) return;
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(std::fmod(ms, 1000.0) * 1e6)};
  nanosleep(&ts, nullptr);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_typing_keys: %s\n", what.c_str());
  std::exit(1);
}

struct Line {
  Display* dpy;
  int x, y, w, h;                  // the part of the screen read
  std::vector<std::pair<int, int>> cells;  // inside of each cell: first column, end column

  std::vector<unsigned char> grab() const {
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, w, h, AllPlanes, ZPixmap);
    if (!img) fail("XGetImage failed");
    std::vector<unsigned char> out;
    int bpp = img->bits_per_pixel / 8;
    out.reserve(static_cast<std::size_t>(w) * h * bpp);
    for (int row = 0; row < h; ++row) {
      const char* p = img->data + row * img->bytes_per_line;
      out.insert(out.end(), p, p + w * bpp);
    }
    XDestroyImage(img);
    return out;
  }

  // With TYPING_DEBUG=<folder>: a read as a picture (PPM) there.
  void dump(const char* name, const std::vector<unsigned char>& px) const {
    const char* dir = std::getenv("TYPING_DEBUG");
    if (!dir) return;
    std::string file = std::string(dir) + "/" + name + ".ppm";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return;
    std::fprintf(f, "P6 %d %d 255\n", w, h);
    std::size_t bpp = px.size() / (static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i + bpp <= px.size(); i += bpp) {
      unsigned char rgb[3] = {px[i + 2], px[i + 1], px[i]};
      std::fwrite(rgb, 1, 3, f);
    }
    std::fclose(f);
  }

  // Whether the inside of cell `k` differs between two reads.
  bool changed(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int k) const {
    std::size_t bpp = a.size() / (static_cast<std::size_t>(w) * h);
    auto [from, to] = cells[k];
    for (int row = 0; row < h; ++row) {
      std::size_t at = (static_cast<std::size_t>(row) * w + from) * bpp;
      if (std::memcmp(&a[at], &b[at], (to - from) * bpp) != 0) return true;
    }
    return false;
  }

  bool any_changed(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) const {
    for (int k = 0; k < kKeys; ++k) {
      if (changed(a, b, k)) return true;
    }
    return false;
  }
};

void send_key(Display* dpy, KeyCode code) {
  XTestFakeKeyEvent(dpy, code, True, 0);
  XTestFakeKeyEvent(dpy, code, False, 0);
  XFlush(dpy);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) fail("usage: bench_typing_keys X Y ADVANCE HEIGHT GROUPS GAP_MS");
  double x0 = std::atof(argv[1]), y0 = std::atof(argv[2]), advance = std::atof(argv[3]),
         height = std::atof(argv[4]), gap = std::atof(argv[6]);
  int groups = std::atoi(argv[5]);
  if (advance < 5 || height < 8 || groups < 1 || gap < 0) fail("bad arguments");

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) fail("no X display");
  int ev, er, major, minor;
  if (!XTestQueryExtension(dpy, &ev, &er, &major, &minor)) fail("the X server has no XTest");
  KeyCode m = XKeysymToKeycode(dpy, XK_m), back = XKeysymToKeycode(dpy, XK_BackSpace);
  if (!m || !back) fail("no key code for m or BackSpace");

  // Two pixels off the line's top and bottom: the line above's and below's
  // glyphs and anything drawn against the line (a completion list) stay out.
  Line line{dpy, static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0)) + 2,
            0, static_cast<int>(std::floor(height)) - 4, {}};
  line.w = static_cast<int>(std::ceil(x0 + kKeys * advance)) - line.x + 1;
  for (int k = 0; k < kKeys; ++k) {
    // Three pixels off the cell's left edge (the caret before the character,
    // 2 px wide), one off its right edge (the caret after it stands in the
    // next cell).
    int from = static_cast<int>(std::ceil(x0 + k * advance + 3)) - line.x;
    int to = static_cast<int>(std::floor(x0 + (k + 1) * advance - 1)) - line.x;
    if (to <= from) fail("character cells too narrow");
    line.cells.emplace_back(from, to);
  }

  auto blank = line.grab();
  for (double end = now_ms() + 1500; now_ms() < end; sleep_ms(5)) {
    if (line.any_changed(blank, line.grab())) fail("the line changes with no key sent (caret or place wrong)");
  }

  for (int g = 0; g < groups; ++g) {
    // The line back as it was (the last group's characters removed), then
    // left alone a moment for what the removal set going (completion list).
    double until = now_ms() + kPaintLimit;
    while (line.any_changed(blank, line.grab())) {
      if (now_ms() > until) fail("the line did not come back empty");
      sleep_ms(2);
    }
    sleep_ms(300);
    auto base = line.grab();
    if (line.any_changed(blank, base)) fail("the line changed while left alone");

    std::vector<double> sent(kKeys, 0), painted(kKeys, 0);
    int next = 0, seen = 0;
    double start = now_ms();
    while (seen < kKeys) {
      double now = now_ms();
      while (next < kKeys && now >= start + next * gap) {
        sent[next] = now_ms();
        send_key(dpy, m);
        ++next;
        now = now_ms();
      }
      double look = now_ms();
      auto img = line.grab();
      for (int k = 0; k < next; ++k) {
        if (painted[k] == 0 && line.changed(base, img, k)) {
          painted[k] = look;
          ++seen;
        }
      }
      for (int k = 0; k < next; ++k) {
        if (painted[k] == 0 && look - sent[k] > kPaintLimit) {
          line.dump("before", base);
          line.dump("after", img);
          fail("key " + std::to_string(k) + " of group " + std::to_string(g) + " not painted in 10 s");
        }
      }
      double wait = 1;
      if (next < kKeys) wait = std::min(wait, start + next * gap - now_ms());
      sleep_ms(wait);
    }
    for (int k = 0; k < kKeys; ++k) {
      std::printf("KEY %d %.3f %.3f\n", g * kKeys + k, sent[k], painted[k]);
    }
    std::fflush(stdout);
    for (int k = 0; k < kKeys; ++k) send_key(dpy, back);
  }
  // The last group's characters gone before the page's marks are read.
  double until = now_ms() + kPaintLimit;
  while (line.any_changed(blank, line.grab())) {
    if (now_ms() > until) fail("the line did not come back empty");
    sleep_ms(2);
  }
  XCloseDisplay(dpy);
  return 0;
}
