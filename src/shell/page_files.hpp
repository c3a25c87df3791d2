#pragma once
// The embedded page (built from index.html, print.html and assets/) and the
// scripts that hosts put into it. Shared by the window program and the test
// host; no GTK here, only GLib.
#include <glib.h>

#include <string>

namespace tarnel::page {

// The bytes of one file of the page, by its path below the page's root
// ("index.html", "assets/main.js"); nullptr when there is no such file or the
// path is not a plain relative path. The caller owns the reference.
GBytes* lookup(const std::string& path);

// `html` (the page's index.html) with a script at the top of its head that
// starts the import of the translation table of language `code`
// (assets/i18n-<code>.js), so that it loads beside the page's modules rather
// than once they have run; the page's own import of that table then finds it.
// `html` as it is when the page has no such table or no head.
std::string with_table_import(const std::string& html, const std::string& code);

// True when the page has the file `path`.
bool lookup_exists(const std::string& path);

// The value of the custom property `name` ("--bg") in the first rule of the
// page's style sheet (assets/style.css) that sets it, trimmed; empty when
// there is none.
std::string style_variable(const std::string& name);

// The content type of a page file, from its extension.
const char* mime_type(const std::string& path);

// The label of the window that shows a page file: "impression" for
// print.html, "main" for everything else.
std::string label_for(const std::string& path);

// A script of the hosts (src/shell/js), by file name.
const std::string& host_script(const std::string& name);

// Script of the page's main world that defines window.__TARNEL__ over a
// transport. The host appends code that calls
//   window.__tarnelMakeHost(label, send) -> receive
// where `send(message)` carries a request to the host and `receive(message)`
// takes the host's answers and events (see bridge_core.js for the messages).
const std::string& bridge_core_js();

// Script of the link rule: defines `__tarnelLinkTarget(event)`, which gives
// the address a click should open with the system's default handler, or null
// when the click is left to the page.
const std::string& link_rule_js();

// Whether a window may use a shell facility ("shell:..." names, or "emit" for
// the page's own events). The print window shows a job built from file
// contents: it may only close itself (the core limits its commands the same
// way). Core commands are always passed on to the dispatcher.
bool shell_allowed_from(const std::string& label, const std::string& name);

// True when `uri` has one of the schemes opened with the system's default
// handler: http, https, mailto, tel (compared without case).
bool is_external_scheme(const std::string& uri);

}  // namespace tarnel::page
