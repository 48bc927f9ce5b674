/*
 * Runs a second web view over the main window and relays its events to the main page. load_named
 * sets the hop rule from the address it is given and then loads it; the page's navigation check
 * and its request interceptor consult the same HopGuard, whose refusals return to the view through
 * the event queue. Messages of the bridge script and the view's own reports leave through forward.
 * The pointer in state_ turns null when the parent window destroys the view, so a set state_ alone
 * does not mean a live view.
 */
#include "cobrowse/cobrowse_view_qt.h"

#include <QFile>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineView>
#include <QWidget>

#include "cobrowse/bridge_script.h"
#include "common/log.h"

namespace chorvia::cobrowse {
namespace {

auto logger() {
  static auto l = log::get("chorvia::cobrowse");
  return l;
}

// The injected script, the web channel and later script runs must share this world; in another one
// the bridge would not find the channel's transport object.
constexpr auto kWorld = QWebEngineScript::ApplicationWorld;

// Connects the web channel in the bridge's world; messages posted before the
// channel is up wait (a few) until it is. A channel asked too early in the
// document's life may never answer, so it is asked again until it does.
constexpr char kPrelude[] = R"JS(
;(function () {
  'use strict';
  var st = window.__chorviaCbTransportState;
  if (!st) {
    st = window.__chorviaCbTransportState = { target: null, queue: [] };
    window.__chorviaCbTransport = function (text) {
      if (st.target) st.target.post(String(text));
      else if (st.queue.length < 64) st.queue.push(String(text));
    };
  }
  var attempts = 0;
  function connect() {
    if (st.target || attempts++ > 120) return;
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      setTimeout(connect, 50);
      return;
    }
    try {
      new QWebChannel(qt.webChannelTransport, function (channel) {
        if (st.target || !channel.objects.cobrowse) return;
        st.target = channel.objects.cobrowse;
        var held = st.queue.splice(0);
        for (var i = 0; i < held.length; i++) st.target.post(held[i]);
      });
    } catch (e) { /* asked again below */ }
    setTimeout(connect, 400);
  }
  connect();
})();
)JS";

}  // namespace

bool HopGuard::allows_quietly(const QUrl& url) const {
  return !public_only.load() || !reaches_internal_host(url.toString(QUrl::FullyEncoded).toStdString());
}

bool HopGuard::allows(const QUrl& url) const {
  // The fully encoded form is used because the URL parser accepts only the ASCII characters of the
  // URI syntax. Without the public-only rule the address is not parsed at all.
  if (!public_only.load() || is_public_web_url(url.toString(QUrl::FullyEncoded).toStdString())) return true;
  logger()->info("co-browse view: main frame hop to an internal address refused");
  if (refused) refused(url);
  return false;
}

bool CoBrowsePage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (!is_main_frame) return true;  // frames are held to the request guard's schemes
  const QString scheme = url.scheme();
  // Refused without a call to `refused`, so the main page hears nothing of it, unlike a hop the
  // guard turns down.
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    logger()->info("co-browse view: main frame navigation to a {} address refused", scheme.toStdString());
    return false;
  }
  return guard_->allows(url);  // redirects come here too
}

void RequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const std::string scheme = info.requestUrl().scheme().toStdString();
  // The scheme is tested for main frame and subresources alike, before the host rules. A request
  // that reaches the end of this method unblocked goes ahead.
  if (!is_allowed_subresource_scheme(scheme)) {
    logger()->info("co-browse view: {} request blocked", scheme);
    info.block(true);
    return;
  }
  if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame) {
    if (!guard_->allows(info.requestUrl())) info.block(true);
    return;
  }
  // A peer's page reaches nothing internal through its frames, images,
  // scripts or fetches either; only its own main-frame hops are reported.
  if (!guard_->allows_quietly(info.requestUrl())) {
    logger()->info("co-browse view: a peer page's request to an internal address blocked");
    info.block(true);
  }
}

void BridgeTransport::post(const QString& message) {
  if (sink_) sink_(message);
}

QString injected_script() {
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString script;
  if (channel.open(QIODevice::ReadOnly)) script = QString::fromUtf8(channel.readAll());
  // The prelude follows the channel client because it constructs a QWebChannel. It keeps its state
  // on `window`, so running the script again in the same document reuses the connection and the
  // queue. Up to 64 messages wait for the channel and later ones are dropped. Each run tries about
  // 120 times, 50 ms apart while the transport is missing and 400 ms apart after that.
  script += QString::fromUtf8(kPrelude);
  const auto bridge = bridge_script();
  script += QString::fromUtf8(bridge.data(), qsizetype(bridge.size()));
  return script;
}

CoBrowseView::CoBrowseView(ViewEnv env, QObject* parent)
    : QObject(parent), env_(std::move(env)), script_(injected_script()), guard_(std::make_shared<HopGuard>()) {
  QPointer<CoBrowseView> self(this);
  // The guard is shared with the page and the interceptor, which are deleted later than close()
  // returns, so the callback holds a QPointer and not a bare pointer. The queued call lets the
  // navigation check finish before the page is told.
  guard_->refused = [self](const QUrl& url) {
    QMetaObject::invokeMethod(self, [self, url] { if (self) self->on_refused(url); }, Qt::QueuedConnection);
  };
}

CoBrowseView::~CoBrowseView() { close(); }

// Null before open, after close, and when the parent window has destroyed the widget.
QWebEngineView* CoBrowseView::view() const { return state_ ? state_->view.data() : nullptr; }

Bounds CoBrowseView::scaled(const CoBrowseRect& rect) const {
  // Widget pixels are device-independent: the page's zoom is the only factor.
  QWebEnginePage* main = env_.main_page ? env_.main_page() : nullptr;
  return scale_cobrowse_rect(rect, main ? main->zoomFactor() : 1.0);
}

// Builds the widget with everything attached before the first load. Ownership runs from the view
// to its page, from the page to interceptor and channel, and from the channel to the transport, so
// deleting the view frees them all.
QWebEngineView* CoBrowseView::create_view(QWidget* parent) {
  auto* view = new QWebEngineView(parent);
  view->setObjectName(QStringLiteral("chorvia-cobrowse-view"));
  auto* page = new CoBrowsePage(env_.profile, guard_, view);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  // Set on the page and not on the profile, because the main page shares the profile and must not
  // fall under these rules.
  page->setUrlRequestInterceptor(new RequestGuard(guard_, page));
  if (env_.attach_handlers) env_.attach_handlers(page);

  QWebEngineScript script;
  script.setName(QStringLiteral("chorvia-cobrowse-bridge"));
  script.setSourceCode(script_);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(kWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);

  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("cobrowse"),
                          new BridgeTransport([this](const QString& m) { forward(m); }, channel));
  page->setWebChannel(channel, kWorld);

  // The handlers get the page they were connected for and compare it with the current one, so a
  // signal from a replaced page is ignored.
  connect(page, &QWebEnginePage::urlChanged, this, [this, page] { on_url_changed(page); });
  connect(page, &QWebEnginePage::loadFinished, this, [this, page] { on_load_finished(page); });
  connect(page, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    // No window opens: an http(s) address is shown in the view itself,
    // under the hop rule of the address the page named.
    auto checked = validate_cobrowse_url(request.requestedUrl().toString(QUrl::FullyEncoded).toStdString());
    if (auto* url = std::get_if<std::string>(&checked)) {
      const QUrl target(QString::fromStdString(*url));
      if (state_ && state_->view && guard_->allows(target)) state_->view->page()->load(target);
    } else {
      logger()->info("co-browse view: new window refused ({})", std::get<UrlError>(checked).text);
    }
  });
  view->setPage(page);
  return view;
}

bool CoBrowseView::open(const QString& url, const CoBrowseRect& rect) {
  QWidget* parent = env_.main_window ? env_.main_window() : nullptr;
  // Without a window nothing changes, and a view that is already open keeps its address.
  if (!parent) return false;
  const Bounds bounds = scaled(rect);
  if (state_ && state_->view) {
    state_->url = url;
    state_->visible = true;
    state_->bounds = bounds;
    apply_bounds();
    load_named(url);
    return true;
  }
  // Clears a state whose view was destroyed along with its window.
  state_.reset();
  State s;
  s.url = url;
  s.bounds = bounds;
  s.visible = true;
  s.view = create_view(parent);
  // Must come before the two calls below, which reach the view through state_.
  state_ = std::move(s);
  apply_bounds();
  load_named(url);
  return true;
}

void CoBrowseView::navigate(const QString& url) {
  if (!state_ || !state_->view) return;
  state_->url = url;
  load_named(url);
}

void CoBrowseView::load_named(const QString& url) {
  guard_->public_only = is_public_web_url(url.toStdString());
  // Forgotten here so that the same refused hop is reported again under the new address.
  last_refused_.clear();
  state_->view->page()->load(QUrl(url));
}

bool CoBrowseView::reportable(const QString& url) const {
  const std::string u = url.toStdString();
  // Under the public-only rule the main page is not told of an internal address either.
  return is_reportable_url(u) && (!guard_->public_only.load() || is_public_web_url(u));
}

// A hop the guard refused: the page is told, and tells the user why.
void CoBrowseView::on_refused(const QUrl& url) {
  // The call was queued, so the view may have been closed in the meantime.
  if (!state_ || !state_->view) return;
  const QString text = url.toString(QUrl::FullyEncoded);
  if (text == last_refused_) return;  // the navigation check and the request guard both saw it
  last_refused_ = text;
  forward(QString::fromStdString(native_report("refused", text.toStdString(), "")));
}

void CoBrowseView::set_bounds(const CoBrowseRect& rect) {
  if (!state_) return;
  // The bounds are stored even while the view is hidden, and hold when it is shown again.
  state_->bounds = scaled(rect);
  apply_bounds();
}

void CoBrowseView::set_visible(bool visible) {
  if (!state_) return;
  state_->visible = visible;
  apply_bounds();
}

void CoBrowseView::apply_bounds() {
  if (!state_ || !state_->view) return;
  const Bounds& b = state_->bounds;
  state_->view->setGeometry(b.x, b.y, b.width < 2 ? 1 : b.width, b.height < 2 ? 1 : b.height);
  state_->view->setVisible(state_->visible);
  // Raised each time, so that the view lies above sibling widgets such as the main page's.
  if (state_->visible) state_->view->raise();
}

void CoBrowseView::eval(const QString& js) {
  if (!state_ || !state_->view) return;
  // Runs beside the bridge script, not among the shown page's own scripts; the result is not
  // collected.
  state_->view->page()->runJavaScript(js, kWorld);
}

void CoBrowseView::close() {
  if (!state_) return;
  // Copied first, because resetting state_ destroys the pointer. With state_ empty, handlers that
  // still run return early.
  QPointer<QWebEngineView> view = state_->view;
  state_.reset();
  if (view) {
    // Hidden at once, since deleteLater waits for the event loop; the disconnect stops the page's
    // signals until then. A second close does nothing.
    view->hide();
    view->page()->disconnect(this);
    view->deleteLater();
  }
}

void CoBrowseView::on_url_changed(QWebEnginePage* page) {
  if (!state_ || !state_->view || state_->view->page() != page) return;
  const QString url = page->url().toString(QUrl::FullyEncoded);
  // Repeated signals for one address give one "url" report.
  if (!reportable(url) || url == state_->last_reported_url) return;
  state_->last_reported_url = url;
  page->runJavaScript(script_, kWorld);
  forward(QString::fromStdString(native_report("url", url.toStdString(), page->title().toStdString())));
}

void CoBrowseView::on_load_finished(QWebEnginePage* page) {
  if (!state_ || !state_->view || state_->view->page() != page) return;
  page->runJavaScript(script_, kWorld);
  const QString url = page->url().toString(QUrl::FullyEncoded);
  if (url.isEmpty()) return;
  // Stored even when it is not reported: after a load that ended on an unreportable address, going
  // back to the earlier one counts as a change and is reported again.
  state_->last_reported_url = url;
  // Only web pages are reported; whatever else a frame failed into (a
  // refused hop among them) is not.
  if (!reportable(url)) return;
  forward(QString::fromStdString(native_report("loaded", url.toStdString(), page->title().toStdString())));
}

void CoBrowseView::forward(const QString& message) {
  if (message.isEmpty()) return;
  try {
    auto script = cobrowse_event_script(message.toStdString());
    if (!script) return;
    QWebEnginePage* main = env_.main_page ? env_.main_page() : nullptr;
    // Runs in the main world, where the page's own functions live.
    if (main) main->runJavaScript(QString::fromStdString(*script), QWebEngineScript::MainWorld);
  } catch (const std::exception& e) {
    logger()->warn("co-browse event dropped: {}", e.what());
  }
}

}  // namespace chorvia::cobrowse
