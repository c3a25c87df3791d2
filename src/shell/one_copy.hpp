#pragma once
// One running copy of the window program per data folder (per user).
//
// A launch first claims the program's name on the session bus (a GApplication
// whose id is made from the data folder's path, so that programs on other
// data folders, as tests run them, share one bus). Where a copy already owns
// the name, the launch asks it to bring its window forward and ends. Where
// none does, the launch takes the lock file of the data folder, which a copy
// the bus cannot reach (another session bus or display) still holds: such a
// launch ends too, saying so. Nothing of the data folder but its lock file
// is touched before the claim is decided.
#include <gio/gio.h>

#include <functional>
#include <string>

namespace tarnel::shell {

class OneCopy {
 public:
  enum class Claim {
    Own,        // this launch is the running copy
    Forwarded,  // a running copy on this bus was asked to come forward
    Elsewhere,  // a copy this launch cannot reach holds the data folder
  };

  OneCopy() = default;
  ~OneCopy();
  OneCopy(const OneCopy&) = delete;
  OneCopy& operator=(const OneCopy&) = delete;

  Claim claim();
  // Called on the main loop when a later launch asks this copy to come
  // forward.
  void on_activate(std::function<void()> fn) { activate_ = std::move(fn); }

 private:
  // Claims the name on the session bus; true when a running copy owns it
  // and was asked to come forward.
  bool forwarded();

  GApplication* app_ = nullptr;
  int lock_fd_ = -1;  // held until the process ends
  std::function<void()> activate_;
};

// The application id on the session bus for a data folder.
std::string application_id(const std::string& data_folder);

// Says on standard error and in a dialog (when a display can be opened) that
// a copy runs where this launch cannot reach it; in the program's language.
void tell_running_elsewhere(const std::string& language);

}  // namespace tarnel::shell
