#include "platform/opener.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "langue/ui_language.hpp"

namespace tarnel::opener {

namespace {

std::string take_message(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

void on_pid(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<GPid*>(data) = pid; }

// Waits for the child's end for at most the settle time; true when it ended.
// Without a process descriptor (an older kernel), looks in turns every 10 ms.
bool ends_in_time(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(kSettle.count()));
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n != 0;
  }
  const auto until = std::chrono::steady_clock::now() + kSettle;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Whether the child ended within the settle time with a failure. One still
// running then is reaped later by a thread of its own.
bool failed_early(pid_t pid) {
  if (!ends_in_time(pid)) {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return false;
  }
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

// Opens `file` with `app`; the result as open_with_default's.
std::optional<std::string> launch(GAppInfo* app, GFile* file) {
  char* uri = g_file_get_uri(file);
  GList* uris = g_list_append(nullptr, uri);
  GError* error = nullptr;
  std::optional<std::string> result;
  // The application runs in the user's language, not the program's.
  GAppLaunchContext* context = g_app_launch_context_new();
  restore_user_language(context);
  if (G_IS_DESKTOP_APP_INFO(app)) {
    // Started by us and never reaped behind our back, so its end tells
    // whether it could open the file.
    GPid pid = 0;
    if (!g_desktop_app_info_launch_uris_as_manager(
            G_DESKTOP_APP_INFO(app), uris, context,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, on_pid,
            &pid, &error)) {
      result = take_message(error, "");
    } else if (pid > 0 && failed_early(pid)) {
      result = std::string();
    }
  } else if (!g_app_info_launch_uris(app, uris, context, &error)) {
    result = take_message(error, "");
  }
  g_object_unref(context);
  g_list_free(uris);
  g_free(uri);
  return result;
}

std::string text_or_empty(const char* s) { return s ? s : ""; }

}  // namespace

std::optional<std::string> open_with_default(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  GAppInfo* app = g_file_query_default_handler(file, nullptr, &error);
  if (!app) {
    g_object_unref(file);
    return take_message(error, "");
  }
  auto result = launch(app, file);
  g_object_unref(file);
  g_object_unref(app);
  return result;
}

std::string content_type_of(const std::string& path, bool read_file) {
  if (read_file) {
    GFile* file = g_file_new_for_path(path.c_str());
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                        nullptr, nullptr);
    g_object_unref(file);
    if (info) {
      std::string type = text_or_empty(g_file_info_get_content_type(info));
      g_object_unref(info);
      if (!type.empty()) return type;
    }
  }
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  gboolean uncertain = FALSE;
  char* guessed = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
  std::string type = text_or_empty(guessed);
  g_free(guessed);
  return type;
}

std::vector<Application> applications_for(const std::string& content_type) {
  std::vector<Application> out;
  if (content_type.empty()) return out;
  auto add = [&](GAppInfo* app, bool is_default) {
    if (!G_IS_DESKTOP_APP_INFO(app)) return;
    const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(app));
    if (!file) return;
    for (const auto& a : out) {
      if (a.path == file) return;
    }
    out.push_back({text_or_empty(g_app_info_get_display_name(app)), file, is_default});
  };
  if (GAppInfo* def = g_app_info_get_default_for_type(content_type.c_str(), FALSE)) {
    add(def, true);
    g_object_unref(def);
  }
  GList* all = g_app_info_get_all_for_type(content_type.c_str());
  for (GList* l = all; l; l = l->next) add(G_APP_INFO(l->data), false);
  g_list_free_full(all, g_object_unref);
  return out;
}

std::optional<std::string> open_with(const std::string& path, const std::string& application) {
  // Only an application the desktop has installed: a desktop entry that the
  // system's own list holds, never any file the caller names.
  GAppInfo* app = nullptr;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l && !app; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    if (!G_IS_DESKTOP_APP_INFO(info)) continue;
    const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info));
    if (file && application == file) app = G_APP_INFO(g_object_ref(info));
  }
  g_list_free_full(all, g_object_unref);
  if (!app) return std::string(kUnknownApplicationText);
  GFile* file = g_file_new_for_path(path.c_str());
  auto result = launch(app, file);
  g_object_unref(file);
  g_object_unref(app);
  return result;
}

}  // namespace tarnel::opener
