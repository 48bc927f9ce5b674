#pragma once
#include <QHash>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <functional>
#include <memory>

#include "bridge/router.h"
#include "common/shell_config.h"

class QWebEngineProfile;
class QWebEnginePage;
class QWebEngineNewWindowRequest;
class QWebEngineFullScreenRequest;
class QAction;

namespace chorvia {

namespace cobrowse {
class CoBrowseView;
}
class AssetSchemeHandler;
class BridgeObject;
class MusicLogin;

// A top-level window holding one web view, found by its label.
class WebViewWindow : public QWidget {
  Q_OBJECT
 public:
  WebViewWindow(const QString& label, QWebEnginePage* page, QWidget* parent = nullptr);
  QWebEngineView* view() const { return view_; }
  QString label() const { return label_; }

 signals:
  void closing();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  QString label_;
  QWebEngineView* view_;
};

// The main window's page. Its main frame stays on the own origin: a
// navigation to an http(s) address elsewhere is handed to the user's browser
// instead, any other navigation away is dropped. Frames inside the page
// navigate freely.
class MainPage : public QWebEnginePage {
  Q_OBJECT
 public:
  MainPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> open_in_browser, QObject* parent = nullptr);

 signals:
  // The main frame's document is about to be replaced: a navigation of the
  // main frame (a reload included) was let through.
  void documentLeaving();

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

 private:
  std::function<void(const QUrl&)> open_in_browser_;
};

// The running shell: profile, windows by label, the main web view's
// handlers, and the command bodies the router calls.
class ShellApp : public QObject, public CommandBodies {
  Q_OBJECT
 public:
  explicit ShellApp(const AppContext& ctx);
  ~ShellApp() override;

  // Creates the main window "main", attaches its web view's handlers, then
  // loads the page.
  void setup_main_window();

  QWebEngineProfile* profile() const { return profile_; }
  WebViewWindow* window_by_label(const QString& label) const;
  QWebEngineView* webview_by_label(const QString& label) const;
  WebViewWindow* create_window(const QString& label, QWebEnginePage* page);

  static bool is_own_origin(const QUrl& url);

  // Handlers of every page that is not the main page: permission requests
  // are asked (a dismissed prompt denies), new windows open as pop-ups.
  void attach_popup_handlers(QWebEnginePage* page);

  // Ends what runs beside the event loop, once the loop has ended: work for
  // the loop is refused from here on, capture sessions are retired, and the
  // login watcher and the command workers are joined.
  void shut_down();

  // The co-browse view, for tests; lives on the event-loop thread.
  cobrowse::CoBrowseView* cobrowse_view() const { return cobrowse_.get(); }

  // CommandBodies
  Outcome get_desktop_sources() override;
  Outcome start_desktop_capture(const CaptureStartArgs&) override;
  Outcome start_desktop_h264_capture(const H264CaptureStartArgs&) override;
  Outcome get_latest_desktop_frame() override;
  Outcome get_desktop_audio_chunk() override;
  Outcome stop_desktop_capture() override;
  Outcome get_native_shell_version() override;
  Outcome install_native_desktop_update(const std::string& installer_url) override;
  Outcome open_spotify_login() override;
  Outcome check_spotify_cookie() override;
  Outcome cobrowse_open(const std::string& url, const CoBrowseRect&) override;
  Outcome cobrowse_navigate(const std::string& url) override;
  Outcome cobrowse_set_bounds(const CoBrowseRect&) override;
  Outcome cobrowse_set_visible(bool visible) override;
  Outcome cobrowse_eval(const std::string& js) override;
  Outcome cobrowse_close() override;

 private:
  void attach_main_webview_handlers(QWebEnginePage* page);
  // Answers a page's permission request: granted without a prompt for the own
  // origin when `grant_own_origin`, otherwise asked (a dismissed prompt denies).
  void on_permission_requested(QWebEnginePage* page, const QUrl& origin, QWebEnginePage::Feature feature,
                               bool grant_own_origin);
  void attach_permission_handlers(QWebEnginePage* page, bool grant_own_origin);
  void on_main_new_window_requested(QWebEngineNewWindowRequest& request, bool music_redirect);
  void open_popup(QWebEngineNewWindowRequest& request);
  void on_main_full_screen_requested(QWebEngineFullScreenRequest request);
  void open_in_browser(const QUrl& url);

  AppContext ctx_;
  QWebEngineProfile* profile_ = nullptr;
  AssetSchemeHandler* scheme_handler_ = nullptr;
  std::unique_ptr<AsyncRuntime> runtime_;
  BridgeObject* bridge_ = nullptr;
  std::unique_ptr<MusicLogin> music_;
  std::unique_ptr<cobrowse::CoBrowseView> cobrowse_;
  QHash<QString, QPointer<WebViewWindow>> windows_;
  int popup_count_ = 0;
  bool shut_down_ = false;
  Qt::WindowStates before_full_screen_ = Qt::WindowNoState;
  QPointer<QAction> leave_full_screen_;
};

}  // namespace chorvia
