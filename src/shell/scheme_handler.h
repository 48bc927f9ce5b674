#pragma once
#include <QWebEngineUrlSchemeHandler>

#include "assets/asset_table.h"

namespace chorvia {

// Serves the compiled-in web client on the own origin.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AssetSchemeHandler(const assets::AssetTable& table, QObject* parent = nullptr)
      : QWebEngineUrlSchemeHandler(parent), table_(table) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const assets::AssetTable& table_;
};

// Registers the own scheme with the engine; must run before the application
// object exists.
void register_own_scheme();

}  // namespace chorvia
