#include "shell/bridge_object.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include "common/log.h"
#include "common/shell_config.h"

namespace chorvia {
namespace {

auto logger() {
  static auto l = log::get("chorvia::bridge_object");
  return l;
}

QString origin_of(const QUrl& url) {
  QString o = url.scheme() + QStringLiteral("://") + url.host();
  if (url.port() != -1) o += QLatin1Char(':') + QString::number(url.port());
  return o;
}

class QtResolver final : public Resolver {
 public:
  QtResolver(BridgeObject* bridge, QString nonce, double id) : bridge_(bridge), nonce_(std::move(nonce)), id_(id) {}
  ~QtResolver() override {
    if (!answered_) send(false, QString(), QStringLiteral("command was dropped without an answer"));
  }
  void resolve(const nlohmann::json& value) override { send(true, QStringLiteral("json"), QString::fromStdString(value.dump())); }
  void resolve_serialized(const std::string& text) override {
    send(true, QStringLiteral("json"), QString::fromStdString(text));
  }
  void resolve_bytes(std::string bytes) override {
    QByteArray raw(bytes.data(), qsizetype(bytes.size()));
    send(true, QStringLiteral("bytes"), QString::fromLatin1(raw.toBase64()));
  }
  void reject(const std::string& text) override { send(false, QString(), QString::fromStdString(text)); }

 private:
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

void BridgeObject::deliver(const QString& nonce, double id, bool ok, const QString& kind, const QString& payload) {
  if (QThread::currentThread() == thread()) {
    emit answered(nonce, id, ok, kind, payload);
    return;
  }
  QMetaObject::invokeMethod(
      this, [this, nonce, id, ok, kind, payload] { emit answered(nonce, id, ok, kind, payload); },
      Qt::QueuedConnection);
}

void BridgeObject::invoke(const QString& nonce, double id, const QString& name, const QString& args_json) {
  Invocation inv;
  inv.name = name.toStdString();
  inv.args = nlohmann::json::parse(args_json.toStdString(), nullptr, /*allow_exceptions=*/false);
  if (inv.args.is_discarded()) inv.args = nullptr;
  // The web channel is only installed in the main frame of the main page, so
  // the caller's origin is the main frame's current origin.
  inv.origin = page_ ? origin_of(page_->url()).toStdString() : std::string();
  inv.main_frame = page_ != nullptr;
  inv.resolver = std::make_unique<QtResolver>(this, nonce, id);
  on_ipc_invoke(std::move(inv));
}

void BridgeObject::on_ipc_invoke(Invocation&& inv) {
  if (!dispatch_command(inv, bodies_, runtime_, std::string(kOwnOrigin))) {
    logger()->info("invoke of an unknown command");
    inv.resolver->reject(command_not_found_text(inv.name));
  }
}

QString bridge_page_script() {
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString script;
  if (channel.open(QIODevice::ReadOnly)) script = QString::fromUtf8(channel.readAll());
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

  function connect(attempt) {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      if (attempt < 400) setTimeout(() => connect(attempt + 1), 5);
      return;
    }
    new QWebChannel(qt.webChannelTransport, (channel) => {
      bridge = channel.objects.chorviaBridge;
      bridge.answered.connect((n, id, ok, kind, payload) => {
        if (n !== nonce) return;
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (!ok) p.reject(payload);
        else if (kind === 'bytes') p.resolve(toArrayBuffer(payload));
        else p.resolve(JSON.parse(payload));
      });
      for (const call of queue.splice(0)) bridge.invoke(nonce, call[0], call[1], call[2]);
    });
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
