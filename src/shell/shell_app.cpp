/*
 * Runs the desktop shell around one web engine profile: it builds the main window, decides what
 * its page may do, and answers the page's commands. A request starts in the page, crosses the
 * bridge object and reaches a command body, which calls the capture, music or co-browse code and
 * returns an Outcome. Web views and windows belong to the event-loop thread, so command bodies
 * that touch them go through run_on_main or post_to_main, while slow work goes to the worker
 * runtime. Windows are found by label in a hash of guarded pointers, so a closed one reads as
 * null. setup_main_window must run before the co-browse commands can do anything, and shut_down
 * must precede the release of windows and profile.
 */
#include "shell/shell_app.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "bridge/installer.h"
#include "capture/capture_commands.h"
#include "capture/capture_state.h"
#include "capture/stream_end.h"
#include "cobrowse/cobrowse_rules.h"
#include "cobrowse/cobrowse_view_qt.h"
#include "common/log.h"
#include "music/music_settings.h"
#include "shell/bridge_object.h"
#include "shell/main_thread.h"
#include "shell/music_login.h"
#include "shell/scheme_handler.h"

namespace chorvia {
namespace {

auto logger() {
  static auto l = log::get("chorvia::shell_app");
  return l;
}

// The length is passed on because a string_view need not end in a null byte.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Each phrase completes "<origin> wants to <phrase>." in the prompt. A feature without a case of
// its own falls to the general wording after the switch, so the prompt never has a gap.
QString feature_text(QWebEnginePage::Feature f) {
  switch (f) {
    case QWebEnginePage::Notifications: return QStringLiteral("show notifications");
    case QWebEnginePage::Geolocation: return QStringLiteral("know your location");
    case QWebEnginePage::MediaAudioCapture: return QStringLiteral("use your microphone");
    case QWebEnginePage::MediaVideoCapture: return QStringLiteral("use your camera");
    case QWebEnginePage::MediaAudioVideoCapture: return QStringLiteral("use your microphone and camera");
    case QWebEnginePage::MouseLock: return QStringLiteral("lock the mouse pointer");
    case QWebEnginePage::DesktopVideoCapture: return QStringLiteral("capture your screen");
    case QWebEnginePage::DesktopAudioVideoCapture: return QStringLiteral("capture your screen and its sound");
  }
  return QStringLiteral("use a browser feature");
}

// Asks the user; the request is answered whatever happens to the box.
void prompt_user(QWidget* parent, const QString& origin, const QString& what, std::function<void(bool)> answer) {
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Permission request — Chorvia"),
                              QStringLiteral("%1 wants to %2.").arg(origin, what), QMessageBox::NoButton, parent);
  box->setObjectName(QStringLiteral("chorvia-permission-prompt"));
  auto* allow = box->addButton(QStringLiteral("Allow"), QMessageBox::AcceptRole);
  box->addButton(QStringLiteral("Deny"), QMessageBox::RejectRole);
  // Closing the box by any route deletes it, which fires the destroyed handler below; the denial
  // of a dismissed prompt depends on this.
  box->setAttribute(Qt::WA_DeleteOnClose);
  // A non-modal box lets show() return at once, so the answer arrives later through the callback
  // and the requesting code must not expect it on return.
  box->setWindowModality(Qt::NonModal);
  // Shared by both handlers so that the request gets exactly one answer: a button click sets it,
  // and the destruction that follows then stays silent.
  auto answered = std::make_shared<bool>(false);
  QObject::connect(box, &QMessageBox::buttonClicked, box, [answer, answered, allow](QAbstractButton* b) {
    if (*answered) return;
    *answered = true;
    // Only the Allow button yields true; another button, Escape included, counts as a refusal.
    answer(b == static_cast<QAbstractButton*>(allow));
  });
  // Also covers a box deleted along with its parent window, where no button was ever clicked.
  QObject::connect(box, &QObject::destroyed, [answer, answered] {
    if (!*answered) answer(false);
  });
  box->show();
}

}  // namespace

// ---------------------------------------------------------------------------

MainPage::MainPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> open_in_browser, QObject* parent)
    : QWebEnginePage(profile, parent), open_in_browser_(std::move(open_in_browser)) {}

// Frames below the main one pass first, so the origin rule binds only the main frame. The signal
// goes out before true is returned, while the old document is still in place, so listeners can end
// what belongs to it. Returning false makes the engine abandon the navigation and keep the current
// document.
bool MainPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (!is_main_frame) return true;
  if (ShellApp::is_own_origin(url)) {
    emit documentLeaving();
    return true;
  }
  if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) {
    logger()->info("main frame navigation away from the page: handed to the browser");
    open_in_browser_(url);
  } else {
    logger()->info("main frame navigation to a {} address dropped", url.scheme().toStdString());
  }
  return false;
}

// ---------------------------------------------------------------------------

WebViewWindow::WebViewWindow(const QString& label, QWebEnginePage* page, QWidget* parent)
    : QWidget(parent), label_(label), view_(new QWebEngineView(this)) {
  setObjectName(label);
  // Closing the window deletes it, and with it the view and the page; create_window relies on the
  // resulting destroyed signal to drop the label.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  // The view becomes the page's owner. Callers pass a page without a parent, and this ties its
  // lifetime to the window's.
  page->setParent(view_);
  view_->setPage(page);
}

// The signal is sent before the base class handles the event, so listeners still find a complete
// window.
void WebViewWindow::closeEvent(QCloseEvent* e) {
  emit closing();
  QWidget::closeEvent(e);
}

// ---------------------------------------------------------------------------

ShellApp::ShellApp(const AppContext& ctx) : ctx_(ctx), runtime_(make_thread_pool_runtime(4)) {
  // A profile with a storage name keeps its data on disk, which the persistent cookie policy below
  // needs for logins to outlast a restart.
  profile_ = new QWebEngineProfile(qs(kProfileName), this);
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  scheme_handler_ = new AssetSchemeHandler(*ctx_.assets, this);
  // Must be in place before any page of this profile loads an own-scheme address, as
  // setup_main_window does. The handler is a child of this object, so it outlives the profile
  // deleted in the destructor.
  profile_->installUrlSchemeHandler(QByteArray(kOwnScheme.data(), kOwnScheme.size()), scheme_handler_);
  music_ = std::make_unique<MusicLogin>(*this);
}

ShellApp::~ShellApp() {
  shut_down();
  cobrowse_.reset();
  // Pages must go before the profile they live on.
  const auto windows = windows_.values();
  // The hash is emptied before the windows are deleted, so a lookup made during their destruction
  // finds nothing, and the destroyed handlers have no entry left to erase. Windows already closed
  // are null in the copy, and deleting null does nothing.
  windows_.clear();
  for (const auto& w : windows) delete w.data();
  music_.reset();
  delete profile_;
  profile_ = nullptr;
  logger()->info("windows and profile closed");
}

void ShellApp::shut_down() {
  // Runs once: the destructor calls this too, and a second pass would use runtime_ after its
  // reset.
  if (shut_down_) return;
  shut_down_ = true;
  logger()->info("event loop ended: shutting down");
  capture::PROCESS_ENDING = true;
  // The listener captures this object, so it is removed before anything it reaches is torn down.
  capture::set_stream_end_listener({});
  // Callers waiting for the loop are answered "shutting down" at once, so
  // nothing below waits for a loop that no longer runs.
  close_main_thread();
  stop_waiting_for_url_openers();
  // Capture session threads end by themselves once their session is retired.
  (void)capture::stop_desktop_capture();
  music_->stop();
  runtime_.reset();  // joins the workers before the bodies they use go away
  logger()->info("shut down: workers and login watcher joined");
}

// Scheme, host and port must all match; the path plays no part. QUrl reports -1 when the address
// names no port, so the own scheme and host followed by ":80" is not the own origin.
bool ShellApp::is_own_origin(const QUrl& url) {
  return url.scheme() == qs(kOwnScheme) && url.host() == qs(kOwnHost) && url.port() == -1;
}

// Null both for an unknown label and for a window that has been deleted but whose entry is still
// there.
WebViewWindow* ShellApp::window_by_label(const QString& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->data();
}

QWebEngineView* ShellApp::webview_by_label(const QString& label) const {
  auto* w = window_by_label(label);
  return w ? w->view() : nullptr;
}

WebViewWindow* ShellApp::create_window(const QString& label, QWebEnginePage* page) {
  auto* w = new WebViewWindow(label, page);
  windows_.insert(label, w);
  connect(w, &QObject::destroyed, this, [this, label] {
    // The guarded pointer is already null when destroyed is emitted. If a newer window has taken
    // the same label meanwhile, the entry is not null and must stay.
    auto it = windows_.find(label);
    if (it != windows_.end() && it->isNull()) windows_.erase(it);
  });
  return w;
}

void ShellApp::setup_main_window() {
  const auto& cfg = ctx_.main_window;
  auto* page = new MainPage(profile_, [this](const QUrl& url) { open_in_browser(url); });
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
  // Lets the page start sound and video without a click first.
  page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  page->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);

  // The command bridge: main page, main frame only.
  QWebEngineScript script;
  script.setName(QStringLiteral("chorvia-bridge"));
  script.setSourceCode(bridge_page_script());
  // The bridge script runs before the document's own scripts, so they find it ready from their
  // first line.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The main world is the one the page's own scripts run in; in an isolated world they could not
  // see the bridge. The web channel below uses the same world for the same reason.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
  // Parented to the page, so the bridge goes when the page does.
  bridge_ = new BridgeObject(page, *this, *runtime_, page);
  auto* channel = new QWebChannel(page);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  bridge_->serve(channel);

  auto* win = create_window(qs(cfg.label), page);
  // A capture stream that ends on the shell's side is told to the page.
  capture::set_stream_end_listener([this](const capture::StreamEnd& end) {
    // The window is looked up only when the posted task runs, so a stream that ends after the
    // window has closed is simply not reported. The script text is built beforehand and copied
    // into the task.
    post_to_main([this, script = qs(capture::stream_end_script(end))] {
      if (auto* view = webview_by_label(qs(ctx_.main_window.label))) {
        view->page()->runJavaScript(script, QWebEngineScript::MainWorld);
      }
    });
  });
  win->setWindowTitle(qs(cfg.title));
  win->resize(cfg.width, cfg.height);
  win->setMinimumSize(cfg.min_width, cfg.min_height);
  if (cfg.centered) {
    // Without a primary screen the position is left to the window system. Example: a 1000 by 700
    // window in a free area of 1920 by 1040 at (0, 0) has its centre at (959, 519), so the top
    // left corner goes to (459, 169).
    if (auto* screen = QGuiApplication::primaryScreen()) {
      QRect avail = screen->availableGeometry();
      win->move(avail.center() - QPoint(cfg.width / 2, cfg.height / 2));
    }
  }
  // Closing the main window ends the application with exit code 0.
  connect(
      win, &WebViewWindow::closing, qApp,
      [] {
        // Raised here as well as in shut_down, so it already holds while the loop winds down. The
        // connection is queued on the application object, so this runs after the close event has
        // returned and does not depend on the window still existing.
        capture::PROCESS_ENDING = true;
        QCoreApplication::exit(0);
      },
      Qt::QueuedConnection);
  // Escape leaves full screen, as in a browser.
  leave_full_screen_ = new QAction(win);
  leave_full_screen_->setShortcut(Qt::Key_Escape);
  // Disabled outside full screen, so that Escape reaches the page as an ordinary key.
  leave_full_screen_->setEnabled(false);
  // Asks the page to leave rather than resizing the window directly; the engine then sends a full
  // screen request with toggleOn false, and on_main_full_screen_requested restores the window.
  connect(leave_full_screen_, &QAction::triggered, page,
          [page] { page->triggerAction(QWebEnginePage::ExitFullScreen); });
  // A shortcut works only once its action belongs to a widget.
  win->addAction(leave_full_screen_);

  // Connected before the load below, so that the first document's requests are already answered.
  attach_main_webview_handlers(page);
  // Captures belong to the document that started them: once it goes (a
  // navigation or reload, or its render process ended) nothing can stop
  // them any more, so they end with it.
  connect(page, &MainPage::documentLeaving, this, [] { (void)capture::stop_desktop_capture(); });
  connect(page, &QWebEnginePage::renderProcessTerminated, this, [](QWebEnginePage::RenderProcessTerminationStatus, int) {
    (void)capture::stop_desktop_capture();
  });
  cobrowse::ViewEnv env;
  env.profile = profile_;
  // A lookup on each call instead of a stored pointer: the co-browse view gets null once the main
  // window has gone.
  env.main_window = [this]() -> QWidget* { return window_by_label(QStringLiteral("main")); };
  env.main_page = [this]() -> QWebEnginePage* {
    auto* v = webview_by_label(QStringLiteral("main"));
    return v ? v->page() : nullptr;
  };
  // The view's pages ask for every permission; nothing is granted silently.
  env.attach_handlers = [this](QWebEnginePage* p) { attach_permission_handlers(p, /*grant_own_origin=*/false); };
  cobrowse_ = std::make_unique<cobrowse::CoBrowseView>(std::move(env));
  // The page starts loading before the window is mapped: showing it first
  // holds the navigation back until the window's first frame is set up.
  page->load(QUrl(QStringLiteral("%1://%2/%3").arg(qs(kOwnScheme), qs(kOwnHost), qs(cfg.page))));
  win->show();
}

void ShellApp::on_permission_requested(QWebEnginePage* page, const QUrl& origin, QWebEnginePage::Feature feature,
                                       bool grant_own_origin) {
  // The own page: granted without a prompt, whatever the kind. Anything else: asked.
  if (grant_own_origin && is_own_origin(origin)) {
    page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionGrantedByUser);
    return;
  }
  // The prompt does not block, so the page may be deleted before the user answers; the answer is
  // then dropped.
  QPointer<QWebEnginePage> guard(page);
  prompt_user(window_by_label(QStringLiteral("main")), origin.toDisplayString(), feature_text(feature),
              [guard, origin, feature](bool allow) {
                if (guard)
                  guard->setFeaturePermission(origin, feature,
                                              allow ? QWebEnginePage::PermissionGrantedByUser
                                                    : QWebEnginePage::PermissionDeniedByUser);
              });
}

void ShellApp::attach_permission_handlers(QWebEnginePage* page, bool grant_own_origin) {
  connect(page, &QWebEnginePage::featurePermissionRequested, this,
          [this, page, grant_own_origin](const QUrl& origin, QWebEnginePage::Feature feature) {
            on_permission_requested(page, origin, feature, grant_own_origin);
          });
  connect(page, &QWebEnginePage::fileSystemAccessRequested, this,
          [this, grant_own_origin](QWebEngineFileSystemAccessRequest request) {
            if (grant_own_origin && is_own_origin(request.origin())) {
              request.accept();
              return;
            }
            // The request is captured by value, because the answer comes after this handler has
            // returned. The lambda is mutable because accept and reject change the request.
            prompt_user(window_by_label(QStringLiteral("main")), request.origin().toDisplayString(),
                        QStringLiteral("access your files"), [request](bool allow) mutable {
                          if (allow)
                            request.accept();
                          else
                            request.reject();
                        });
          });
}

void ShellApp::attach_main_webview_handlers(QWebEnginePage* page) {
  attach_permission_handlers(page, /*grant_own_origin=*/true);
  // The flag turns on the music redirect, which pop-ups do not get; the full screen handler below
  // is likewise connected for this page alone.
  connect(page, &QWebEnginePage::newWindowRequested, this,
          [this](QWebEngineNewWindowRequest& request) { on_main_new_window_requested(request, true); });
  connect(page, &QWebEnginePage::fullScreenRequested, this,
          [this](QWebEngineFullScreenRequest request) { on_main_full_screen_requested(std::move(request)); });
}

void ShellApp::attach_popup_handlers(QWebEnginePage* page) {
  attach_permission_handlers(page, /*grant_own_origin=*/false);
  connect(page, &QWebEnginePage::newWindowRequested, this,
          [this](QWebEngineNewWindowRequest& r) { on_main_new_window_requested(r, false); });
}

// The own page may take the whole screen (the call view, the watch party);
// nothing of another origin may.
void ShellApp::on_main_full_screen_requested(QWebEngineFullScreenRequest request) {
  auto* win = window_by_label(QStringLiteral("main"));
  if (!win || !is_own_origin(request.origin())) {
    // (The engine does not pass a refusal on: the asking frame's request
    // stays unanswered.)
    logger()->info("full screen refused for {}", request.origin().toDisplayString().toStdString());
    request.reject();
    return;
  }
  request.accept();
  // Escape is live exactly while the page holds full screen.
  if (leave_full_screen_) leave_full_screen_->setEnabled(request.toggleOn());
  if (request.toggleOn()) {
    // Saved only on the way in. A maximized window stores "maximized"; a second request while
    // already full screen leaves that value alone, so leaving returns to maximized and not to full
    // screen.
    if (!win->isFullScreen()) before_full_screen_ = win->windowState();
    win->showFullScreen();
  } else {
    win->setWindowState(before_full_screen_);
    win->show();
  }
}

void ShellApp::open_in_browser(const QUrl& url) {
  const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
  // The shut_down_ test guards the runtime_ call below, since the pointer is null after shut_down.
  if (!installer_url_scheme_ok(text) || shut_down_) return;
  // The opener is waited for on a worker, never on the event loop.
  runtime_->post([text] { (void)open_url_with(std::string(kUrlOpener), text); });
}

void ShellApp::on_main_new_window_requested(QWebEngineNewWindowRequest& request, bool music_redirect) {
  const QByteArray uri = request.requestedUrl().toString(QUrl::FullyEncoded).toUtf8();
  // A window opened without an address has nothing to match against, so it goes straight to a
  // pop-up that the opening page can fill.
  if (uri.isEmpty()) {
    open_popup(request);
    return;
  }
  // Only a view into uri, which has to stay alive as long as text is used.
  const std::string_view text(uri.constData(), uri.size());
  if (music_redirect && text.find(music::kMusicServiceDomain) != std::string_view::npos) {
    // Handled: the requested address is never opened; the login window is.
    // Opened off the event-loop thread, so this callback returns at once; the
    // outcome is not used.
    logger()->info("new window for the music service: opening its login window");
    // The worker holds a plain pointer to the login object. That holds because shut_down joins the
    // workers before the destructor releases music_.
    runtime_->post([music = music_.get()] { (void)music->open_spotify_login_window(); });
    return;
  }
  open_popup(request);
}

void ShellApp::open_popup(QWebEngineNewWindowRequest& request) {
  auto* page = new QWebEnginePage(profile_);
  // Handlers go on before openIn starts the page, so none of its early requests is missed.
  attach_popup_handlers(page);
  // The counter only rises, giving popup-1, popup-2 and so on; a closed pop-up's label is not
  // handed out again.
  auto* win = create_window(QStringLiteral("popup-%1").arg(++popup_count_), page);
  connect(page, &QWebEnginePage::titleChanged, win, &QWidget::setWindowTitle);
  // When the page closes itself, the window closes too, and deletes itself with its page.
  connect(page, &QWebEnginePage::windowCloseRequested, win, &QWidget::close);
  const QRect geom = request.requestedGeometry();
  // Width and height fall back separately: a request for 400 by 0 opens at 400 by 760.
  win->resize(geom.width() > 0 ? geom.width() : 1000, geom.height() > 0 ? geom.height() : 760);
  // Has to happen before this handler returns, as the request is passed by reference and belongs
  // to the engine's signal.
  request.openIn(page);
  win->show();
}

// ---------------------------------------------------------------------------
// Command bodies

Outcome ShellApp::get_desktop_sources() {
  // The capture code receives only a way to post worker tasks, not the runtime itself.
  return capture::get_desktop_sources([this](std::function<void()> task) { runtime_->post(std::move(task)); });
}
Outcome ShellApp::start_desktop_capture(const CaptureStartArgs& a) { return capture::start_desktop_capture(a); }
Outcome ShellApp::start_desktop_h264_capture(const H264CaptureStartArgs& a) {
  return capture::start_desktop_h264_capture(a);
}
Outcome ShellApp::get_latest_desktop_frame() { return capture::get_latest_desktop_frame(); }
Outcome ShellApp::get_desktop_audio_chunk() { return capture::get_desktop_audio_chunk(); }
Outcome ShellApp::stop_desktop_capture() { return capture::stop_desktop_capture(); }
Outcome ShellApp::get_native_shell_version() { return nlohmann::json(kNativeShellVersion); }

Outcome ShellApp::install_native_desktop_update(const std::string& installer_url) {
  // The namespace is spelled out because the plain name would find this method instead of the free
  // function.
  return chorvia::install_native_desktop_update(installer_url, std::string(kUrlOpener));
}

Outcome ShellApp::open_spotify_login() { return music_->open_spotify_login_window(); }

Outcome ShellApp::check_spotify_cookie() {
  return nlohmann::json(music_->has_spotify_session_cookie(QStringLiteral("main")));
}

// The co-browse commands run on one ordered lane of the workers; each checks
// what it can off the event loop and hands the rest to it, in order.
Outcome ShellApp::cobrowse_open(const std::string& url, const CoBrowseRect& rect) {
  auto checked = cobrowse::validate_cobrowse_url(url);
  if (auto* e = std::get_if<cobrowse::UrlError>(&checked)) return CommandError{e->text};
  const QString target = qs(std::get<std::string>(checked));
  // Waits for the loop and yields two levels of result: empty when the loop could not run the
  // task, false when there is no co-browse view or its open failed. The two checks below keep
  // these apart, and the first must come before the value is read.
  auto opened = run_on_main([this, target, rect] { return cobrowse_ && cobrowse_->open(target, rect); });
  if (!opened) return CommandError{"Failed to dispatch child WebView2 open: the event loop is not running"};
  if (!*opened) return CommandError{"Main window not found"};
  return nlohmann::json(nullptr);
}

Outcome ShellApp::cobrowse_navigate(const std::string& url) {
  auto checked = cobrowse::validate_cobrowse_url(url);
  if (auto* e = std::get_if<cobrowse::UrlError>(&checked)) return CommandError{e->text};
  // Not waited for: the caller gets null as soon as the task is posted, so only a rejected address
  // is reported as an error. The view is tested inside the task, on the thread that creates and
  // releases it.
  post_to_main([this, target = qs(std::get<std::string>(checked))] {
    if (cobrowse_) cobrowse_->navigate(target);
  });
  return nlohmann::json(nullptr);
}

Outcome ShellApp::cobrowse_set_bounds(const CoBrowseRect& rect) {
  // The rectangle is copied, since the caller's reference may be gone when the task runs.
  post_to_main([this, rect] {
    if (cobrowse_) cobrowse_->set_bounds(rect);
  });
  return nlohmann::json(nullptr);
}

Outcome ShellApp::cobrowse_set_visible(bool visible) {
  post_to_main([this, visible] {
    if (cobrowse_) cobrowse_->set_visible(visible);
  });
  return nlohmann::json(nullptr);
}

Outcome ShellApp::cobrowse_eval(const std::string& js) {
  // The script's own result is not passed back; null says only that it was posted.
  post_to_main([this, script = qs(js)] {
    if (cobrowse_) cobrowse_->eval(script);
  });
  return nlohmann::json(nullptr);
}

Outcome ShellApp::cobrowse_close() {
  post_to_main([this] {
    if (cobrowse_) cobrowse_->close();
  });
  return nlohmann::json(nullptr);
}

}  // namespace chorvia
