/*
 * Turns the progress record and the "qvl-changed" payload into JSON, takes copies of a shared
 * record under its lock, judges the bytes a download got against the size the server announced,
 * and gives the base name of a path.
 */
#include "transfert/records.hpp"

#include "lib/app.hpp"
#include "lib/command.hpp"

namespace tarnel {

Json transfer_to_json(const Transfer& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["upload"] = t.upload;
  j["label"] = t.label;
  j["name"] = t.name;
  j["target"] = t.target;
  j["done"] = t.done;
  j["total"] = t.total;
  j["files_done"] = t.files_done;
  j["files_total"] = t.files_total;
  j["current"] = t.current;
  j["state"] = t.state;
  j["error"] = t.error ? Json(*t.error) : Json(nullptr);
  return j;
}

// The copy is made while the lock is held, so the caller never sees a record halfway through an
// update.
Transfer transfer_record_clone(SharedTransfer& t) {
  std::lock_guard lock(t.mutex);
  return t.record;
}

Json qvl_changed_to_json(const QvlChanged& q) {
  Json j = Json::object();
  j["backend"] = q.backend;
  j["path"] = q.path;
  return j;
}

void emit_qvl_changed(App& app, const QvlChanged& q) { app.emit("qvl-changed", qvl_changed_to_json(q)); }

// With size 1000 the limit is 1000 + 262144 + 1 = 263145; no size, or one so large that the sum
// would pass UINT64_MAX, gives UINT64_MAX.
std::uint64_t AnnouncedSize::read_limit() const {
  if (!size || *size > UINT64_MAX - kMargin - 1) return UINT64_MAX;
  return *size + kMargin + 1;
}

// Returns when no size was announced, when got equals it, or when the size asked again equals got.
// Otherwise, with size 100, got 90 throws the incomplete-copy text and got 150 throws the
// stopped-copy text.
void AnnouncedSize::check(std::uint64_t got, std::optional<std::uint64_t> fresh) const {
  if (!in_doubt(got) || (fresh && *fresh == got)) return;
  if (got < *size) {
    throw CommandError("Copie incomplète : le serveur a envoyé moins que la taille annoncée (" + std::to_string(got) +
                       " sur " + std::to_string(*size) + " octets).");
  }
  throw CommandError("Copie arrêtée : le serveur envoie plus que la taille annoncée (" + std::to_string(*size) +
                     " octets).");
}

// "/a/b/" gives "b" and "b" gives "b".
std::string base_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace tarnel
