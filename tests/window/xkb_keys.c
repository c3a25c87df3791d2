/* Presses keys by their X keycodes through XTest, in the keyboard group
 * that is active, as a keyboard does; xdotool's "key" would put the first
 * group in place for each key it sends.
 *
 *   xkb_keys ARG...
 *
 * Each ARG is either "group:N", which locks group N (0 for the first) and
 * waits until the server reports it, or a chord of keycodes joined by "+"
 * ("37+54" is Ctrl+C on a pc105 keyboard), pressed in that order and
 * released in the reverse one. */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void pause_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static int lock_group(Display* d, unsigned group) {
  if (!XkbLockGroup(d, XkbUseCoreKbd, group)) return 0;
  for (int tries = 0; tries < 200; tries++) {
    XkbStateRec state;
    XSync(d, False);
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success && state.locked_group == group) return 1;
    pause_ms(10);
  }
  return 0;
}

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xkb_keys: no display\n");
    return 1;
  }
  int event, error, major = XkbMajorVersion, minor = XkbMinorVersion, opcode;
  if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor) ||
      !XTestQueryExtension(d, &event, &error, &major, &minor)) {
    fprintf(stderr, "xkb_keys: the server lacks XKB or XTest\n");
    return 1;
  }
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "group:", 6) == 0) {
      if (!lock_group(d, (unsigned)atoi(argv[i] + 6))) {
        fprintf(stderr, "xkb_keys: group %s not locked\n", argv[i] + 6);
        return 1;
      }
      continue;
    }
    unsigned codes[8];
    int n = 0;
    for (char* word = strtok(argv[i], "+"); word; word = strtok(NULL, "+")) {
      long code = strtol(word, NULL, 10);
      if (code < 8 || code > 255 || n == 8) {
        fprintf(stderr, "xkb_keys: bad chord %s\n", argv[i]);
        return 2;
      }
      codes[n++] = (unsigned)code;
    }
    for (int k = 0; k < n; k++) XTestFakeKeyEvent(d, codes[k], True, CurrentTime);
    for (int k = n - 1; k >= 0; k--) XTestFakeKeyEvent(d, codes[k], False, CurrentTime);
    XSync(d, False);
    pause_ms(40);
  }
  XCloseDisplay(d);
  return 0;
}
