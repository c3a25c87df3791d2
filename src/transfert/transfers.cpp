/*
 * Starts and cancels transfers. transfer_start records a TransferControl under a new id, fills the
 * shared progress record and spawns two tasks: a ticker that emits "transfert" each tick, and a
 * task that runs transfer_worker, emits the end state, sends "qvl-changed" for each source's name
 * under the target and then drops the control. The record's `finished` flag, set under its lock,
 * and the emit lock held around each copy and emit keep every progress event ahead of the end
 * event. transfer_cancel only sets the control's cancel flag, which the worker reads.
 */
#include "transfert/transfers.hpp"

#include <chrono>
#include <condition_variable>

#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/commands.hpp"
#include "lib/runtime.hpp"
#include "transfert/worker.hpp"

namespace tarnel {

namespace {

// Stops a ticker between two of its sleeps.
struct TickerStop {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;

  // The flag is set under the mutex before the notify, so a ticker between its check and its wait
  // cannot miss it.
  void request() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    cv.notify_all();
  }
  // Sleeps one tick; false once stopped.
  bool sleep_tick() {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns true as soon as `stop` is set, even before the tick ends,
    // and false on timeout; the negation makes true mean "a full tick passed unstopped".
    return !cv.wait_for(lock, std::chrono::milliseconds(kTickMs), [&] { return stop; });
  }
};

void emit_transfer(App& app, const Transfer& t) { app.emit("transfert", transfer_to_json(t)); }

// Sends the progress every tick until the transfer is finished. The check
// and the copy are made under the record's lock, and the emit under the
// record's emit lock, so no progress event ever follows the end event.
void run_ticker(App& app, const std::shared_ptr<SharedTransfer>& shared, const std::shared_ptr<TransferControl>& control,
                const std::shared_ptr<TickerStop>& stop) {
  while (stop->sleep_tick()) {
    // The emit lock is taken before the record's lock, in the same order as in run_task.
    std::lock_guard emit_lock(shared->emit_mutex);
    Transfer copy;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->finished) return;
      // `done` lives in the atomic the copy steps add to; the record takes its value only here and
      // at the end.
      shared->record.done = control->done.load();
      copy = shared->record;
    }
    emit_transfer(app, copy);
  }
}

struct TaskInput {
  TransferRequest request;
  std::vector<std::string> names;  // base name of each source, in order
  std::uint32_t id = 0;
};

void run_task(App& app, Transfers& transfers, const TaskInput& in, const std::shared_ptr<SharedTransfer>& shared,
              const std::shared_ptr<TransferControl>& control, const std::shared_ptr<TickerStop>& stop) {
  const auto& r = in.request;
  std::optional<std::string> failure;
  try {
    // An exception from the worker becomes the failure text, so the end event and the clean-up
    // below still happen.
    failure = transfer_worker(app, r.protocol, r.conn, r.upload, r.sources, r.target, *shared, *control);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The ticker is stopped first; one already past its sleep finds `finished` set and returns
  // without emitting.
  stop->request();
  {
    std::lock_guard emit_lock(shared->emit_mutex);
    Transfer copy;
    {
      std::lock_guard lock(shared->mutex);
      auto& rec = shared->record;
      rec.done = control->done.load();
      if (!failure) {
        rec.state = kStateFini;
      } else if (*failure == kTransferCancelled) {
        rec.state = kStateAnnule;
      } else {
        rec.state = kStateErreur;
        rec.error = *failure;
      }
      shared->finished = true;
      copy = rec;
    }
    emit_transfer(app, copy);
  }
  // With protocol "sftp" and conn 3, an upload's target is on "sftp:3"; a download's target is
  // local.
  const std::string backend = r.upload ? r.protocol + ":" + std::to_string(r.conn) : "local";
  for (const auto& name : in.names) emit_qvl_changed(app, {backend, join_slash(r.target, name)});
  std::lock_guard lock(transfers.mutex);
  // The control is dropped last; after this, a cancel for this id finds nothing and does nothing.
  transfers.controls.erase(in.id);
}

}  // namespace

std::uint32_t transfer_start(App& app, Transfers& transfers, TransferRequest request) {
  // An empty list is refused before any id is taken or any task started.
  if (request.sources.empty()) throw CommandError(kNothingToTransfer);
  // fetch_add returns the previous value, so the ids start at 1.
  const std::uint32_t id = transfers.next_id.fetch_add(1) + 1;
  auto control = std::make_shared<TransferControl>();
  {
    std::lock_guard lock(transfers.mutex);
    transfers.controls[id] = control;
  }
  auto in = std::make_shared<TaskInput>();
  in->id = id;
  for (const auto& s : request.sources) in->names.push_back(base_name(s.path));
  auto shared = std::make_shared<SharedTransfer>();
  auto& rec = shared->record;
  rec.id = id;
  rec.upload = request.upload;
  rec.label = request.label;
  // One source gives its base name; three give "3 éléments".
  rec.name = in->names.size() == 1 ? in->names[0] : std::to_string(in->names.size()) + " éléments";
  rec.target = request.target;
  in->request = std::move(request);
  auto stop = std::make_shared<TickerStop>();
  task_runtime().spawn([&app, shared, control, stop] { run_ticker(app, shared, control, stop); });
  task_runtime().spawn([&app, &transfers, in, shared, control, stop] {
    run_task(app, transfers, *in, shared, control, stop);
  });
  return id;
}

// An id that is unknown or already finished is no error.
void transfer_cancel(Transfers& transfers, std::uint32_t id) {
  std::lock_guard lock(transfers.mutex);
  auto it = transfers.controls.find(id);
  if (it != transfers.controls.end()) it->second->cancel.store(true);
}

void register_transfert_commands(CommandTable& t) {
  // Registers source_fault as the reader of "Source" records named in the parameters below.
  t.add_record_reader("Source", source_fault);
  const auto app = Param::shell("app");
  const auto state = Param::shell("Transfers");
  t.add({"transfer_start",
         {Param::page("protocol", "s"), Param::page("conn", "u32"), Param::page("upload", "b"),
          Param::page("sources", "[Source]"), Param::page("target", "s"), Param::page("label", "s"), app, state},
         Shape::Async, [](Call& c) -> Result {
           TransferRequest r;
           r.protocol = c.args.text(0);
           r.conn = static_cast<std::uint32_t>(c.args.uint(1));
           r.upload = c.args.flag(2);
           r.sources = sources_from_json(c.args.raw(3));
           r.target = c.args.text(4);
           r.label = c.args.text(5);
           return Json(transfer_start(c.app, c.app.state<Transfers>(), std::move(r)));
         }});
  t.add({"transfer_cancel", {Param::page("id", "u32"), state}, Shape::Sync, [](Call& c) -> Result {
           transfer_cancel(c.app.state<Transfers>(), static_cast<std::uint32_t>(c.args.uint(0)));
           return Json(nullptr);
         }});
}

}  // namespace tarnel
