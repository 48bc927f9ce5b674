// The smallest Qt WebEngine program worth comparing the shell's start-up
// with: one small static page in a 1280 x 820 window, nothing else. Used by
// bench/startup.mjs as the peer.
#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(1280, 820);
  view.setHtml(QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>Minimal</title></head>"
                              "<body style=\"font-family:sans-serif;background:#1e1f22;color:#ddd\">"
                              "<h1>Hello</h1><p>A small static page.</p></body></html>"));
  view.show();
  return app.exec();
}
