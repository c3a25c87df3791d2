// Settings of the page's engine (JavaScriptCore), made in the web process
// before the page's engine starts (web_extension.cpp). Header only: the
// terminal benchmark runs the page's work in an engine set up the same way.
#pragma once

#include <glib.h>
#include <jsc/jsc.h>

namespace tarnel::shell {

// The collector marks with this many threads. Its own default is one per
// processor up to eight, and its helpers spin (sched_yield) while they look
// for work: under a terminal's flood, whose output leaves garbage by the
// megabyte, seven helpers on an eight-processor machine cost a fifth of the
// processor time of the page's engine and the events' way to it
// (bench/pty-throughput), for no shorter run, and on a machine busy with a
// build they take processors from it.
constexpr guint kGcMarkers = 2;

// Applies the settings above, but not over one the user gave the engine
// (JSC_numberOfGCMarkers in the environment, which it reads itself).
inline void tune_engine() {
  if (g_getenv("JSC_numberOfGCMarkers") == nullptr) jsc_options_set_uint("numberOfGCMarkers", kGcMarkers);
}

}  // namespace tarnel::shell
