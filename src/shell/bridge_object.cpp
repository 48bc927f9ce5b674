/*
 * Carries command calls from the page's script to the command router and the answers back. An
 * invoke() from the page becomes an Invocation holding a QtResolver; what that resolver is told
 * goes to deliver(), which moves to the object's own thread and then emits answered() or holds the
 * answer. document_origin_ ties this to navigation: publish() fills it when a load ends on the own
 * origin, withdraw() empties it when the next load starts. Nothing is published before serve() has
 * set the channel.
 */
#include "shell/bridge_object.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QWebChannel>
#include <QWebEngineScript>

#include "bridge/args.h"
#include "common/log.h"
#include "common/shell_config.h"

namespace chorvia {
namespace {

auto logger() {
  static auto l = log::get("chorvia::bridge_object");
  return l;
}

const QString kObjectName = QStringLiteral("chorviaBridge");

// Tells the page's bridge script that the object is on the channel. Run in
// the application's own script world, so no page global is involved; the
// event itself reaches the page's listeners.
const QString kPublishedEvent = QStringLiteral("window.dispatchEvent(new Event('chorvia-bridge-published'))");

// QUrl::port() gives -1 when no port is named, so only an explicit one such as 8080 is appended;
// path and query stay out of the comparison in publish().
QString origin_of(const QUrl& url) {
  QString o = url.scheme() + QStringLiteral("://") + url.host();
  if (url.port() != -1) o += QLatin1Char(':') + QString::number(url.port());
  return o;
}

class QtResolver final : public Resolver {
 public:
  QtResolver(BridgeObject* bridge, QString nonce, double id) : bridge_(bridge), nonce_(std::move(nonce)), id_(id) {}
  // A command that lets go of its resolver unanswered still settles the page's promise, as a
  // rejection; otherwise the entry in the page's pending map would stay.
  ~QtResolver() override {
    if (!answered_) send(false, QString(), QStringLiteral("command was dropped without an answer"));
  }
  void resolve(const nlohmann::json& value) override { send(true, QStringLiteral("json"), QString::fromStdString(value.dump())); }
  void resolve_serialized(const std::string& text) override {
    send(true, QStringLiteral("json"), QString::fromStdString(text));
  }
  // The payload travels as text, so bytes go as base64 and the page turns them back into an
  // ArrayBuffer: the three bytes "abc" become "YWJj".
  void resolve_bytes(std::string bytes) override {
    QByteArray raw(bytes.data(), qsizetype(bytes.size()));
    send(true, QStringLiteral("bytes"), QString::fromLatin1(raw.toBase64()));
  }
  void reject(const std::string& text) override { send(false, QString(), QString::fromStdString(text)); }

 private:
  // Only the first answer goes out. The flag is set before the target is looked at, so the
  // destructor stays silent even when the bridge object was already gone.
  void send(bool ok, const QString& kind, const QString& payload) {
    if (answered_) return;
    answered_ = true;
    // bridge_ is a QPointer read on this thread only to forward; delivery
    // itself re-checks on the main thread.
    QPointer<BridgeObject> target = bridge_;
    if (!target) return;
    target->deliver(nonce_, id_, ok, kind, payload);
  }
  QPointer<BridgeObject> bridge_;
  QString nonce_;
  double id_;
  bool answered_ = false;
};

}  // namespace

BridgeObject::BridgeObject(QWebEnginePage* page, CommandBodies& bodies, AsyncRuntime& runtime, QObject* parent)
    : QObject(parent), page_(page), bodies_(bodies), runtime_(runtime) {}

void BridgeObject::serve(QWebChannel* channel) {
  channel_ = channel;
  connect(page_, &QWebEnginePage::loadStarted, this, &BridgeObject::withdraw);
  // A load that failed or was refused leaves the document as it was.
  connect(page_, &QWebEnginePage::loadFinished, this, &BridgeObject::publish);
}

void BridgeObject::publish() {
  if (!page_ || !channel_) return;
  const QString origin = origin_of(page_->url());
  if (origin != QLatin1String(kOwnOrigin.data(), qsizetype(kOwnOrigin.size()))) {
    withdraw();
    return;
  }
  // Registered only on the change from unpublished to published; a further loadFinished with no
  // loadStarted in between just repeats the event, which the page ignores while it has its bridge.
  if (document_origin_.isEmpty()) channel_->registerObject(kObjectName, this);
  document_origin_ = origin;
  page_->runJavaScript(kPublishedEvent, QWebEngineScript::ApplicationWorld);
}

void BridgeObject::withdraw() {
  if (document_origin_.isEmpty() || !channel_) return;
  // The page sees the object's destroyed signal, clears its bridge variable and queues further
  // calls until the next published event.
  channel_->deregisterObject(this);
  document_origin_.clear();
  held_.clear();  // the documents they were for have had their chance
}

void BridgeObject::resume(const QString& nonce) {
  std::vector<HeldAnswer> mine, others;
  for (auto& a : held_) (a.nonce == nonce ? mine : others).push_back(std::move(a));
  // The remaining answers are stored back before the first signal goes out, so an answer being
  // sent is no longer in held_ and cannot be sent twice.
  held_ = std::move(others);
  for (const auto& a : mine) emit answered(a.nonce, a.id, a.ok, a.kind, a.payload);
}

void BridgeObject::deliver(const QString& nonce, double id, bool ok, const QString& kind, const QString& payload) {
  // document_origin_ and held_ are used on the object's thread only, without a lock; other threads
  // queue a copy of the answer and the published() test happens on arrival.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(
        this, [this, nonce, id, ok, kind, payload] { deliver(nonce, id, ok, kind, payload); }, Qt::QueuedConnection);
    return;
  }
  // If call 7 is answered after a navigation began, the answer waits here. Should the navigation
  // be refused, the old document calls resume() with its nonce and gets it; a new document has
  // another nonce and leaves it until the next withdraw().
  if (published()) emit answered(nonce, id, ok, kind, payload);
  else held_.push_back({nonce, id, ok, kind, payload});
}

void BridgeObject::invoke(const QString& nonce, double id, const QString& name, const QString& args_json) {
  Invocation inv;
  inv.name = name.toStdString();
  auto parsed = parse_arguments(args_json.toStdString());
  inv.args = std::move(parsed.value);
  // Arguments that do not parse are not answered here: the refusal travels with the invocation to
  // the router.
  inv.args_refusal = std::move(parsed.refusal);
  // Only the document the object was published for can reach it.
  inv.origin = document_origin_.toStdString();
  inv.resolver = std::make_unique<QtResolver>(this, nonce, id);
  on_ipc_invoke(std::move(inv));
}

void BridgeObject::on_ipc_invoke(Invocation&& inv) {
  // When dispatch_command returns false it must have left the resolver in `inv`, because the
  // rejection goes through it.
  if (!dispatch_command(inv, bodies_, runtime_, std::string(kOwnOrigin))) {
    logger()->info("invoke of an unknown command");
    inv.resolver->reject(command_not_found_text(inv.name));
  }
}

QString bridge_page_script() {
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString script;
  if (channel.open(QIODevice::ReadOnly)) script = QString::fromUtf8(channel.readAll());
  // Calls made before the bridge exists wait in `queue`. connect() looks for the transport every 5
  // ms, up to 400 times, about two seconds. A published event that arrives while a channel is
  // still opening sets `reopen`, so an open that found no object is tried once more.
  script += QStringLiteral(R"JS(
;(function () {
  'use strict';
  if (window.__CHORVIA__) return;
  const nonce = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('');
  const pending = new Map();
  const queue = [];
  let nextId = 1;
  let bridge = null;

  function toArrayBuffer(b64) {
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out.buffer;
  }

  function onAnswer(n, id, ok, kind, payload) {
    if (n !== nonce) return;
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (!ok) p.reject(payload);
    else if (kind === 'bytes') p.resolve(toArrayBuffer(payload));
    else p.resolve(JSON.parse(payload));
  }

  // The shell puts its object on the channel once this document has loaded
  // and says so with an event; the channel is opened (again) then. An open
  // that finds no object waits for that event.
  let opening = false;
  let reopen = false;
  function open() {
    if (bridge) return;
    if (opening) { reopen = true; return; }
    opening = true;
    reopen = false;
    new QWebChannel(qt.webChannelTransport, (channel) => {
      opening = false;
      const b = channel.objects.chorviaBridge;
      if (!b || typeof b.invoke !== 'function') {
        if (reopen) open();
        return;
      }
      bridge = b;
      b.answered.connect(onAnswer);
      b.destroyed.connect(() => { if (bridge === b) bridge = null; });
      if (pending.size > 0) b.resume(nonce);
      for (const call of queue.splice(0)) b.invoke(nonce, call[0], call[1], call[2]);
    });
  }

  function connect(attempt) {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      if (attempt < 400) setTimeout(() => connect(attempt + 1), 5);
      return;
    }
    window.addEventListener('chorvia-bridge-published', open);
    open();
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let json;
      try { json = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
      if (json === undefined) json = 'null';
      const id = nextId++;
      pending.set(id, { resolve, reject });
      if (bridge) bridge.invoke(nonce, id, String(cmd), json);
      else queue.push([id, String(cmd), json]);
    });
  }

  const core = Object.freeze({ invoke });
  Object.defineProperty(window, '__CHORVIA__', { value: Object.freeze({ core }), writable: false, configurable: false });
  connect(0);
})();
)JS");
  return script;
}

}  // namespace chorvia
