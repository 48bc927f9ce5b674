#pragma once
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/outcome.h"
#include "music/cookie_rules.h"

class QNetworkCookie;

namespace chorvia {

class ShellApp;

// The music-service login window ("spotify_auth"), its watcher, and the
// session-cookie check. The profile's cookie store has no query by URL, so a
// mirror of it is kept here from its added/removed notifications.
class MusicLogin : public QObject {
  Q_OBJECT
 public:
  explicit MusicLogin(ShellApp& app);
  ~MusicLogin() override;

  // Opens or re-shows the login window. Call from any thread but the
  // event-loop thread's own command path (it waits for that thread).
  Outcome open_spotify_login_window();

  // True when the cookie store holds a session cookie for the service's
  // origins; stores every one of their cookies again as SameSite=None;
  // Secure. Never call on the event-loop thread's behalf while it waits.
  bool has_spotify_session_cookie(const QString& webview_label);

  // Ends the watcher at once and waits for it; no watcher starts afterwards.
  void stop();

 private:
  void start_watcher();
  void spotify_login_watcher_thread();
  void on_cookie_added(const QNetworkCookie& c);
  void on_cookie_removed(const QNetworkCookie& c);

  ShellApp& app_;
  std::vector<music::Cookie> jar_;  // touched on the event-loop thread only
  std::mutex watcher_mutex_;
  std::condition_variable wake_watcher_;
  std::thread watcher_;
  bool watcher_running_ = false;  // under watcher_mutex_
  bool stopping_ = false;         // under watcher_mutex_
};

music::Cookie from_qt(const QNetworkCookie& c);
QNetworkCookie to_qt(const music::Cookie& c);

}  // namespace chorvia
