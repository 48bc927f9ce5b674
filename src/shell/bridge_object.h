#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>
#include <vector>

class QWebChannel;

#include "bridge/router.h"

namespace chorvia {

// The object the main page reaches through the web channel. The page's
// injected script calls invoke(); answers come back through answered(),
// tagged with the calling document's nonce so that a later document never
// takes an answer meant for an earlier one.
//
// The channel carries messages of the main frame only. On top of that the
// object is on the channel only while a document of the own origin is the
// page's loaded document: it is taken off when a navigation starts and put
// back when a load ends with a document of the own origin. Answers given
// while it is off are held; the document they belong to (it survives a
// navigation that was refused) collects them by its nonce when it is back.
class BridgeObject : public QObject {
  Q_OBJECT
 public:
  BridgeObject(QWebEnginePage* page, CommandBodies& bodies, AsyncRuntime& runtime, QObject* parent = nullptr);

  // Starts serving the page's documents through `channel`.
  void serve(QWebChannel* channel);
  bool published() const { return !document_origin_.isEmpty(); }

  Q_INVOKABLE void invoke(const QString& nonce, double id, const QString& name, const QString& args_json);
  // Sends the answers held for `nonce` while the object was off the channel.
  Q_INVOKABLE void resume(const QString& nonce);

  // Hands one invocation to the router; rejects it as not found when the
  // router does not take it.
  void on_ipc_invoke(Invocation&& inv);

  // Sends an answer from any thread; it is delivered on the main thread.
  void deliver(const QString& nonce, double id, bool ok, const QString& kind, const QString& payload);

 signals:
  void answered(const QString& nonce, double id, bool ok, const QString& kind, const QString& payload);

 private:
  void publish();
  void withdraw();

  QPointer<QWebEnginePage> page_;
  QPointer<QWebChannel> channel_;
  QString document_origin_;  // origin of the document the object is published for
  struct HeldAnswer {
    QString nonce;
    double id;
    bool ok;
    QString kind, payload;
  };
  std::vector<HeldAnswer> held_;
  CommandBodies& bodies_;
  AsyncRuntime& runtime_;
};

// The script injected into the main page's main frame before its own
// scripts: Qt's web-channel client plus the page-global window.__CHORVIA__
// whose core.invoke(name, args) answers a promise.
QString bridge_page_script();

}  // namespace chorvia
