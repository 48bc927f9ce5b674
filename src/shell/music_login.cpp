/*
 * Opens a sign-in window on the application's web profile and watches from a separate thread until
 * a session cookie turns up, then closes the window and runs the refresh script in the main view.
 * The cookie store's signals keep jar_ up to date. Windows, jar_ and the store are reached on the
 * event-loop thread only, so the watcher goes through run_on_main() and post_to_main().
 * watcher_mutex_ guards the two flags that decide whether a watcher may start or must end.
 */
#include "shell/music_login.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QNetworkCookie>
#include <QScreen>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <boost/url/parse.hpp>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "music/music_settings.h"
#include "shell/main_thread.h"
#include "shell/shell_app.h"

namespace chorvia {
namespace {

auto logger() {
  static auto l = log::get("chorvia::music_login");
  return l;
}

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Name, domain and path identify a cookie; value and expiry are left out so that a renewed cookie
// replaces its old entry.
bool same_cookie(const music::Cookie& a, const music::Cookie& b) {
  return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

}  // namespace

music::Cookie from_qt(const QNetworkCookie& c) {
  music::Cookie r;
  r.name = c.name().toStdString();
  r.value = c.value().toStdString();
  r.domain = c.domain().toStdString();
  // A leading dot marks a domain cookie, which is valid for subdomains too. The dot stays in
  // r.domain, so to_qt() can hand the domain back unchanged.
  r.host_only = !c.domain().startsWith(QLatin1Char('.'));
  r.path = c.path().isEmpty() ? "/" : c.path().toStdString();
  r.secure = c.isSecure();
  r.http_only = c.isHttpOnly();
  // A session cookie has no expiry date, so expires_ms stays unset and to_qt() makes a session
  // cookie of it again.
  if (!c.isSessionCookie()) r.expires_ms = c.expirationDate().toMSecsSinceEpoch();
  switch (c.sameSitePolicy()) {
    case QNetworkCookie::SameSite::None: r.same_site = music::SameSite::none; break;
    case QNetworkCookie::SameSite::Lax: r.same_site = music::SameSite::lax; break;
    case QNetworkCookie::SameSite::Strict: r.same_site = music::SameSite::strict; break;
    default: r.same_site = music::SameSite::unspecified; break;
  }
  return r;
}

QNetworkCookie to_qt(const music::Cookie& c) {
  QNetworkCookie q(QByteArray::fromStdString(c.name), QByteArray::fromStdString(c.value));
  // A host-only cookie carries no Domain attribute; its origin names the host.
  if (!c.host_only) q.setDomain(QString::fromStdString(c.domain));
  q.setPath(QString::fromStdString(c.path));
  q.setSecure(c.secure);
  q.setHttpOnly(c.http_only);
  if (c.expires_ms) q.setExpirationDate(QDateTime::fromMSecsSinceEpoch(*c.expires_ms));
  switch (c.same_site) {
    case music::SameSite::none: q.setSameSitePolicy(QNetworkCookie::SameSite::None); break;
    case music::SameSite::lax: q.setSameSitePolicy(QNetworkCookie::SameSite::Lax); break;
    case music::SameSite::strict: q.setSameSitePolicy(QNetworkCookie::SameSite::Strict); break;
    default: break;
  }
  return q;
}

MusicLogin::MusicLogin(ShellApp& app) : app_(app) {
  auto* store = app_.profile()->cookieStore();
  connect(store, &QWebEngineCookieStore::cookieAdded, this, &MusicLogin::on_cookie_added);
  connect(store, &QWebEngineCookieStore::cookieRemoved, this, &MusicLogin::on_cookie_removed);
  // Called after the connects, because the stored cookies are reported through cookieAdded and
  // would otherwise be missing from jar_.
  store->loadAllCookies();
}

void MusicLogin::on_cookie_added(const QNetworkCookie& c) {
  auto cookie = from_qt(c);
  for (auto& existing : jar_) {
    if (same_cookie(existing, cookie)) {
      existing = std::move(cookie);
      return;
    }
  }
  jar_.push_back(std::move(cookie));
}

void MusicLogin::on_cookie_removed(const QNetworkCookie& c) {
  auto cookie = from_qt(c);
  std::erase_if(jar_, [&](const music::Cookie& e) { return same_cookie(e, cookie); });
}

// Returns once the window is shown, not once the user has signed in; the JSON null says only that
// the window is open and the watcher was asked for.
Outcome MusicLogin::open_spotify_login_window() {
  auto parsed = boost::urls::parse_uri(music::kLoginUrl);
  if (!parsed) return CommandError{"Invalid URL: " + parsed.error().message()};
  const QUrl login(qs(music::kLoginUrl));

  // `failed` means the event loop answered but no window came of it; an empty `result` means the
  // work never ran.
  enum class Opened { reshown, created, failed };
  auto result = run_on_main([this, login]() -> Opened {
    const QString label = qs(music::kLoginWindowLabel);
    if (auto* w = app_.window_by_label(label)) {
      w->view()->load(login);
      w->show();
      w->raise();
      w->activateWindow();
      return Opened::reshown;
    }
    auto* page = new QWebEnginePage(app_.profile());
    // Sign-in pages open pop-ups ("continue with ...") and may ask for
    // permissions: answered as for any other pop-up.
    app_.attach_popup_handlers(page);
    auto* w = app_.create_window(label, page);
    if (!w) return Opened::failed;
    w->setWindowTitle(qs(music::kLoginWindowTitle));
    w->resize(music::kLoginWindowWidth, music::kLoginWindowHeight);
    if (auto* screen = QGuiApplication::primaryScreen()) {
      QRect avail = screen->availableGeometry();
      // Centres the window in the area free of panels. On a free area of 1920 by 1080 at the
      // origin, center() is (959, 539), so a window of 500 by 700 would go to (709, 189).
      w->move(avail.center() - QPoint(music::kLoginWindowWidth / 2, music::kLoginWindowHeight / 2));
    }
    page->load(login);
    w->show();
    return Opened::created;
  });
  if (!result) {
    return CommandError{main_thread_closed() ? "Failed to open Spotify login: the shell is shutting down"
                                             : "Failed to open Spotify login: the event loop did not answer"};
  }
  if (*result == Opened::failed) return CommandError{"Failed to open Spotify login: window could not be created"};
  // Started only after the window exists, since the watcher ends as soon as it finds no web view
  // under the label.
  start_watcher();
  return nlohmann::json(nullptr);
}

MusicLogin::~MusicLogin() { stop(); }

// The flag is set under the lock so that the watcher cannot miss the wake-up between testing it
// and going to sleep. The lock is released before the join because the watcher takes it once more
// on its way out. On the event-loop thread, calling close_main_thread() first keeps the join
// short: a watcher waiting for that thread is then answered at once.
void MusicLogin::stop() {
  {
    std::lock_guard lock(watcher_mutex_);
    stopping_ = true;
  }
  wake_watcher_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

// A fresh window gets a watcher; so does a re-shown one whose watcher has
// already given up, so a login after the first 240 s is still noticed.
void MusicLogin::start_watcher() {
  std::lock_guard lock(watcher_mutex_);
  if (watcher_running_ || stopping_) return;
  // Assigning to a std::thread that is still joinable would terminate the process. Joining under
  // the lock cannot deadlock, as the old thread cleared watcher_running_ in its last locked step.
  if (watcher_.joinable()) watcher_.join();  // the previous one has ended
  watcher_running_ = true;
  watcher_ = std::thread([this] { spotify_login_watcher_thread(); });
}

void MusicLogin::spotify_login_watcher_thread() {
  const QString label = qs(music::kLoginWindowLabel);
  for (int i = 0; i < music::kWatcherChecks; ++i) {
    {
      std::unique_lock lock(watcher_mutex_);
      if (wake_watcher_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) break;
    }
    // An empty optional means no answer came in time; a false inside it means the window is gone.
    auto alive = run_on_main([this, label] { return app_.webview_by_label(label) != nullptr; });
    if (!alive) {
      // A slow answer is no closed window: check again next time.
      if (main_thread_closed()) break;
      continue;
    }
    if (!*alive) break;
    // The second call, for the main view, is made for its effect of storing the cookies again; its
    // result is dropped.
    if (has_spotify_session_cookie(label)) {
      (void)has_spotify_session_cookie(QStringLiteral("main"));
      // The windows are looked up again when this runs, as either may have gone since the check.
      post_to_main([this, label] {
        if (auto* w = app_.window_by_label(label)) w->close();
        if (auto* main = app_.webview_by_label(QStringLiteral("main")))
          main->page()->runJavaScript(qs(music::kRefreshScript));
      });
      break;
    }
  }
  // Every way out of the loop comes through here, so start_watcher() can start a new watcher
  // later.
  std::lock_guard lock(watcher_mutex_);
  watcher_running_ = false;
}

bool MusicLogin::has_spotify_session_cookie(const QString& webview_label) {
  bool found = false;
  const auto now_ms = QDateTime::currentMSecsSinceEpoch();
  for (auto origin : music::kCookieOrigins) {
    // The matching cookies are copied out on the event-loop thread, so the loop below never reads
    // jar_ from the watcher's thread.
    auto cookies = run_on_main([this, webview_label, origin, now_ms] {
      std::optional<std::vector<music::Cookie>> r;
      if (app_.webview_by_label(webview_label)) r = music::cookies_for_url(jar_, origin, now_ms);
      return r;
    });
    if (!cookies || !*cookies) continue;  // no such web view, or no answer: skip the origin
    for (const auto& c : **cookies) {
      // No early exit on a match: the remaining cookies still have to be stored again.
      if (music::is_session_cookie_name(c.name)) found = true;
      auto copy = music::restored_copy(c);
      const QUrl origin_url(qs(origin));
      post_to_main([this, copy, origin_url] {
        QUrl where = origin_url;
        // to_qt() gives a host-only cookie no domain, so the address passed along must name the
        // cookie's own host, which may differ from the origin's.
        if (copy.host_only) where.setHost(QString::fromStdString(copy.domain));
        app_.profile()->cookieStore()->setCookie(to_qt(copy), where);
      });
    }
  }
  logger()->info("session cookie check: {}", found ? "present" : "absent");
  return found;
}

}  // namespace chorvia
