#pragma once
// The co-browse view: a second web view laid over the main window's page,
// driven by the page through the six co-browse commands. It shares the
// main page's profile (cookies, storage) but nothing else: no command
// bridge, no script of the main page, its own permission prompts, no file
// access, and no request to the shell's own scheme or to any scheme but
// http(s), ws(s), data and blob. The bridge script runs in an isolated
// script world of its documents; its only way out is one web-channel object
// whose messages are relayed to the main page's __onNativeCoBrowseEvent.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/command_args.h"
#include "cobrowse/cobrowse_rules.h"

class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace chorvia::cobrowse {

// Whether the view's main frame may only go to public addresses: so while it
// shows an address the page did not get from the user (a peer's, a proxied
// page's); every hop, redirects and the page's own navigations included.
// Refusals are handed to `refused` on the event-loop thread.
struct HopGuard {
  std::atomic<bool> public_only{true};
  std::function<void(const QUrl&)> refused;
  // True when the main frame may go to `url`; tells `refused` otherwise.
  bool allows(const QUrl& url) const;
  // Whether a page may load `url` inside itself (frames, images, scripts,
  // fetches, sockets): nothing on an internal host; told to nobody.
  bool allows_quietly(const QUrl& url) const;
};

// The view's page: its main frame shows http(s) documents only.
class CoBrowsePage : public QWebEnginePage {
  Q_OBJECT
 public:
  CoBrowsePage(QWebEngineProfile* profile, std::shared_ptr<const HopGuard> guard, QObject* parent)
      : QWebEnginePage(profile, parent), guard_(std::move(guard)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

 private:
  std::shared_ptr<const HopGuard> guard_;
};

// Refuses every request of the view whose scheme is not one a web page needs,
// and main-frame requests the hop guard refuses.
class RequestGuard : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT
 public:
  RequestGuard(std::shared_ptr<const HopGuard> guard, QObject* parent)
      : QWebEngineUrlRequestInterceptor(parent), guard_(std::move(guard)) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

 private:
  std::shared_ptr<const HopGuard> guard_;
};

// The one object the bridge script reaches: post(text) hands a message on.
class BridgeTransport : public QObject {
  Q_OBJECT
 public:
  explicit BridgeTransport(std::function<void(const QString&)> sink, QObject* parent = nullptr)
      : QObject(parent), sink_(std::move(sink)) {}
  Q_INVOKABLE void post(const QString& message);

 private:
  std::function<void(const QString&)> sink_;
};

struct ViewEnv {
  QWebEngineProfile* profile = nullptr;
  std::function<QWidget*()> main_window;        // the window the view is laid over
  std::function<QWebEnginePage*()> main_page;   // where events are relayed
  std::function<void(QWebEnginePage*)> attach_handlers;  // permission prompts
};

// The script given to every document of the view: the web-channel client,
// the transport prelude and the bridge script.
QString injected_script();

// Everything below runs on the event-loop thread.
class CoBrowseView : public QObject {
  Q_OBJECT
 public:
  explicit CoBrowseView(ViewEnv env, QObject* parent = nullptr);
  ~CoBrowseView() override;

  // Shows `url` (already validated) over `rect`; re-targets a live view.
  // False when there is no main window to lay it over. The page hands the
  // view an address on the user's own machine or network only when the user
  // typed it: any other address makes every later hop public-only, until
  // the page names the next address.
  bool open(const QString& url, const CoBrowseRect& rect);
  void navigate(const QString& url);
  void set_bounds(const CoBrowseRect& rect);
  void set_visible(bool visible);
  void eval(const QString& js);
  void close();

  // For tests: the live view, if any.
  QWebEngineView* view() const;

 private:
  struct State {
    QString url;
    QPointer<QWebEngineView> view;
    Bounds bounds;
    bool visible = true;
    QString last_reported_url;
  };

  QWebEngineView* create_view(QWidget* parent);
  void apply_bounds();
  Bounds scaled(const CoBrowseRect& rect) const;
  void on_url_changed(QWebEnginePage* page);
  void on_load_finished(QWebEnginePage* page);
  void on_refused(const QUrl& url);
  // Loads an address the page named (and sets the hop rule by it).
  void load_named(const QString& url);
  bool reportable(const QString& url) const;
  void forward(const QString& message);

  ViewEnv env_;
  std::optional<State> state_;
  QString script_;
  std::shared_ptr<HopGuard> guard_;
  QString last_refused_;
};

}  // namespace chorvia::cobrowse
