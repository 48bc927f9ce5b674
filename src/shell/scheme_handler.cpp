/*
 * Makes the application's own URL scheme known to the web engine and answers requests for it from
 * the asset table in memory. A request for another host fails as not found; the rest are looked up
 * by decoded path and answered with the asset's bytes and MIME type.
 */
#include "shell/scheme_handler.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "common/log.h"
#include "common/shell_config.h"

namespace chorvia {

void register_own_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(kOwnScheme.data(), kOwnScheme.size()));
  // Host syntax means addresses with a host but no port or user info.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // No LocalAccessAllowed: the page has no business reading file: addresses.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  static auto logger = log::get("chorvia::scheme_handler");
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(kOwnHost.data(), kOwnHost.size())) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const QByteArray path = url.path(QUrl::FullyDecoded).toUtf8();
  auto served = assets::serve_asset(table_, std::string_view(path.constData(), path.size()));
  if (!served) {
    logger->error("asset stream for {} is corrupt", path.toStdString());
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // The job reads the buffer after this method has returned, so the buffer belongs to the job and
  // holds its own copy of the bytes.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(served->bytes.data(), qsizetype(served->bytes.size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(served->mime), buffer);
}

}  // namespace chorvia
