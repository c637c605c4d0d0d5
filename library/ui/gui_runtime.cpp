#include "ui/gui_runtime.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QThread>

#include "ui/ui_host.h"

namespace r7k::ui {

namespace {

bool WaylandReachable() {
  const char* name = secure_getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  std::string path;
  if (name[0] == '/') {
    path = name;
  } else {
    const char* dir = secure_getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) return false;
    path = std::string(dir) + "/" + name;
  }
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool X11Reachable() {
  const char* display = secure_getenv("DISPLAY");
  if (!display || !*display) return false;
  xcb_connection_t* c = xcb_connect(display, nullptr);
  const bool ok = c && xcb_connection_has_error(c) == 0;
  if (c) xcb_disconnect(c);
  return ok;
}

// The platform the own application is told to use: empty for QT_QPA_PLATFORM's choice.
std::string g_platform;

bool PlatformPluginPresent(const char* stem) {
  const QString dir = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/");
  return QFileInfo::exists(dir + QString::fromLatin1(stem) + QStringLiteral(".so"));
}

struct OwnThread {
  std::thread thread;
  std::mutex lock;
  std::condition_variable cv;
  bool ready = false;
  bool failed = false;  // the display refused every connection of the application
  QApplication* app = nullptr;
};

// Connections tried before the dialogs count as unavailable.
constexpr int kConnectAttempts = 4;

std::mutex g_lock;
GuiMode g_mode = GuiMode::kUndecided;
pid_t g_decidedIn = 0;
OwnThread* g_own = nullptr;

void StopGuiAtExit() { StopGui(); }

// Qt creates some of its process-wide objects on first use, during a dialog, and registers their
// destruction at exit then; the UI thread has to be gone before they are destroyed. So the stop
// is registered again after every dialog, which puts it ahead of everything registered so far.
void RegisterStopAtExit() {
  bool own;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    own = g_own != nullptr && g_decidedIn == getpid();
  }
  if (own) std::atexit(StopGuiAtExit);
}

void RunOwnThread(OwnThread* own) {
  if (!secure_getenv("QT_NO_GLIB")) setenv("QT_NO_GLIB", "1", 0);
  static char name[] = "r7kcsp11-ui";
  static char option[] = "-platform";
  static char platform[48] = {};
  static char* argv[4] = {};
  static int argc = 1;
  // The display that answered the probe, not whatever Qt would pick first; behind it the offscreen
  // platform, so that a display that refuses Qt's own connection (a busy X server drops some new
  // connections) leaves the host process running: Qt would end it otherwise.
  const std::string platforms = g_platform + ";offscreen";
  const bool chosen = !g_platform.empty() && platforms.size() < sizeof platform;
  if (chosen) std::memcpy(platform, platforms.c_str(), platforms.size() + 1);
  for (int attempt = 1;; ++attempt) {
    // The application takes the options it knows out of the list: it is made afresh every time.
    argv[0] = name;
    argv[1] = chosen ? option : nullptr;
    argv[2] = chosen ? platform : nullptr;
    argv[3] = nullptr;
    argc = chosen ? 3 : 1;
    QApplication app(argc, argv);
    const bool connected = !chosen || QGuiApplication::platformName() == QString::fromLatin1(g_platform.c_str());
    if (!connected && attempt < kConnectAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;  // a new connection, with a new application
    }
    QApplication::setQuitOnLastWindowClosed(false);
    // Qt's process-wide plug-in loaders belong to this thread and are destroyed at exit, after it
    // ended; an object of this thread that is never destroyed keeps the thread's data alive for them.
    static QObject* threadDataKeeper = nullptr;
    if (threadDataKeeper == nullptr) threadDataKeeper = new QObject;
    {
      std::lock_guard<std::mutex> lock(own->lock);
      own->app = connected ? &app : nullptr;
      own->failed = !connected;
      own->ready = true;
    }
    own->cv.notify_all();
    if (!connected) return;
    app.exec();
    std::lock_guard<std::mutex> lock(own->lock);
    own->app = nullptr;
    return;
  }
}

}  // namespace

bool DisplayReachable() {
  const char* qpa = secure_getenv("QT_QPA_PLATFORM");
  if (qpa && *qpa) return true;
  return X11Reachable() || WaylandReachable();
}

namespace {
// The platform for the own application: the reachable display whose Qt plug-in is installed.
bool ChoosePlatform(std::string& why) {
  g_platform.clear();
  const char* qpa = secure_getenv("QT_QPA_PLATFORM");
  if (qpa && *qpa) return true;
  if (X11Reachable()) {
    if (PlatformPluginPresent("libqxcb")) {
      g_platform = "xcb";
      return true;
    }
    why = "Qt's X11 platform plug-in is not installed";
  }
  if (WaylandReachable()) {
    if (PlatformPluginPresent("libqwayland-generic") || PlatformPluginPresent("libqwayland-egl")) {
      g_platform = "wayland";
      return true;
    }
    why = "Qt's Wayland platform plug-in is not installed";
  }
  if (why.empty()) why = "no display can be reached";
  return false;
}
}  // namespace

GuiMode CurrentGuiMode() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_mode;
}

bool EnsureGui(std::string& why) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_mode != GuiMode::kUndecided) {
    if (g_decidedIn != getpid()) {
      // A child made by fork: the parent's GUI thread and display connection did not come along.
      g_mode = GuiMode::kUnavailable;
      g_decidedIn = getpid();
      why = "the process was forked after its dialogs started";
    } else if (g_mode == GuiMode::kUnavailable) {
      why = "dialogs are unavailable in this process";
    }
    return g_mode != GuiMode::kUnavailable;
  }
  g_decidedIn = getpid();
  if (QCoreApplication* app = QCoreApplication::instance()) {
    if (qobject_cast<QApplication*>(app)) {
      g_mode = GuiMode::kHostApplication;
      return true;
    }
    g_mode = GuiMode::kUnavailable;
    why = "the host's Qt application has no widgets";
    return false;
  }
  if (dlopen("libQt5Core.so.5", RTLD_NOW | RTLD_NOLOAD) || dlopen("libQt5Widgets.so.5", RTLD_NOW | RTLD_NOLOAD)) {
    g_mode = GuiMode::kUnavailable;
    why = "the process has a Qt 5 library loaded";
    return false;
  }
  if (!ChoosePlatform(why)) {
    g_mode = GuiMode::kUnavailable;
    return false;
  }
  auto* own = new OwnThread;
  own->thread = std::thread(RunOwnThread, own);
  {
    std::unique_lock<std::mutex> ownLock(own->lock);
    own->cv.wait(ownLock, [own] { return own->ready; });
  }
  if (own->failed) {
    own->thread.join();
    delete own;
    g_mode = GuiMode::kUnavailable;
    why = "the display refused the dialogs' connection";
    return false;
  }
  g_own = own;
  g_mode = GuiMode::kOwnThread;
  std::atexit(StopGuiAtExit);
  return true;
}

void StopGui() {
  OwnThread* own;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    own = g_own;
    if (!own || g_decidedIn != getpid()) return;
    g_own = nullptr;
    g_mode = GuiMode::kUnavailable;
  }
  {
    std::lock_guard<std::mutex> lock(own->lock);
    if (own->app)
      QMetaObject::invokeMethod(
          own->app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  }
  if (own->thread.joinable()) own->thread.join();
  delete own;
}

int StartTimeoutMs() {
  if (const char* v = secure_getenv("R7K_UI_START_TIMEOUT_MS")) {
    const int ms = std::atoi(v);
    if (ms > 0) return ms;
  }
  return 3000;
}

namespace {

struct Call {
  std::mutex lock;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  bool abandoned = false;
  int result = R7K_UI_CANCEL;
  const r7k_ui_event* event = nullptr;
  r7k_ui_verdict* verdict = nullptr;
  bool answered = false;
  QEventLoop* loop = nullptr;
};

}  // namespace

int Dispatch(const std::function<int(const EventHandler& ask)>& task, r7k_ui_event_fn onEvent, void* context) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return R7K_UI_UNAVAILABLE;
  if (QThread::currentThread() == app->thread()) {
    const EventHandler ask = [&](const r7k_ui_event& e, r7k_ui_verdict& v) {
      if (onEvent) onEvent(context, &e, &v);
    };
    return task(ask);
  }

  auto call = std::make_shared<Call>();
  QMetaObject::invokeMethod(
      app,
      [call, task] {
        {
          std::lock_guard<std::mutex> lock(call->lock);
          if (call->abandoned) return;
          call->started = true;
        }
        call->cv.notify_all();
        const EventHandler ask = [call](const r7k_ui_event& e, r7k_ui_verdict& v) {
          QEventLoop loop;
          {
            std::lock_guard<std::mutex> lock(call->lock);
            call->event = &e;
            call->verdict = &v;
            call->answered = false;
            call->loop = &loop;
          }
          call->cv.notify_all();
          bool answered;
          {
            std::lock_guard<std::mutex> lock(call->lock);
            answered = call->answered;
          }
          if (!answered) loop.exec(QEventLoop::ExcludeUserInputEvents);
          std::lock_guard<std::mutex> lock(call->lock);
          call->loop = nullptr;
        };
        const int result = task(ask);
        {
          std::lock_guard<std::mutex> lock(call->lock);
          call->result = result;
          call->done = true;
        }
        call->cv.notify_all();
      },
      Qt::QueuedConnection);

  std::unique_lock<std::mutex> lock(call->lock);
  if (!call->cv.wait_for(lock, std::chrono::milliseconds(StartTimeoutMs()), [&] { return call->started; })) {
    call->abandoned = true;
    LogLine("the GUI thread did not take the dialog in time; the prompt counts as cancelled");
    return R7K_UI_UNAVAILABLE;
  }
  for (;;) {
    call->cv.wait(lock, [&] { return call->done || (call->event && !call->answered); });
    if (call->event && !call->answered) {
      const r7k_ui_event* e = call->event;
      r7k_ui_verdict* v = call->verdict;
      lock.unlock();
      if (onEvent) onEvent(context, e, v);
      lock.lock();
      call->answered = true;
      call->event = nullptr;
      if (call->loop) QMetaObject::invokeMethod(call->loop, "quit", Qt::QueuedConnection);
      continue;
    }
    if (call->done) {
      const int result = call->result;
      lock.unlock();
      RegisterStopAtExit();
      return result;
    }
  }
}

}  // namespace r7k::ui
