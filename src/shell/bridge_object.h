#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>

#include "bridge/router.h"

namespace chorvia {

// The object the main page reaches through the web channel. The page's
// injected script calls invoke(); answers come back through answered(),
// tagged with the calling document's nonce so that a later document never
// takes an answer meant for an earlier one.
class BridgeObject : public QObject {
  Q_OBJECT
 public:
  BridgeObject(QWebEnginePage* page, CommandBodies& bodies, AsyncRuntime& runtime, QObject* parent = nullptr);

  Q_INVOKABLE void invoke(const QString& nonce, double id, const QString& name, const QString& args_json);

  // Hands one invocation to the router; rejects it as not found when the
  // router does not take it.
  void on_ipc_invoke(Invocation&& inv);

  // Sends an answer from any thread; it is delivered on the main thread.
  void deliver(const QString& nonce, double id, bool ok, const QString& kind, const QString& payload);

 signals:
  void answered(const QString& nonce, double id, bool ok, const QString& kind, const QString& payload);

 private:
  QPointer<QWebEnginePage> page_;
  CommandBodies& bodies_;
  AsyncRuntime& runtime_;
};

// The script injected into the main page's main frame before its own
// scripts: Qt's web-channel client plus the page-global window.__CHORVIA__
// whose core.invoke(name, args) answers a promise.
QString bridge_page_script();

}  // namespace chorvia
