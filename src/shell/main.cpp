// Process entry of the Chorvia desktop shell.
#include <QApplication>
#include <QLoggingCategory>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>

#include "common/log.h"
#include "common/shell_config.h"
#include "ingest/audio_loopback.h"
#include "shell/scheme_handler.h"
#include "shell/shell_app.h"

namespace chorvia {
namespace {

[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

auto logger() {
  static auto l = log::get("chorvia::main");
  return l;
}

// The renderer name (GL_RENDERER) of the OpenGL context Qt shares with the
// engine; empty without OpenGL.
std::string gl_renderer() {
  QOpenGLContext* context = QOpenGLContext::globalShareContext();
  if (!context || !context->isValid()) return {};
  QOffscreenSurface surface;
  surface.setFormat(context->format());
  surface.create();
  if (!surface.isValid() || !context->makeCurrent(&surface)) return {};
  const auto* name = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
  std::string renderer = name ? name : "";
  context->doneCurrent();
  return renderer;
}

void* context_thread(void* out) {
  *static_cast<AppContext*>(out) = build_app_context(assets::compiled_assets());
  return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack and waits
// for it.
AppContext build_context_on_large_stack() {
  AppContext ctx;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u) != 0 ||
      pthread_create(&thread, &attr, &context_thread, &ctx) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "create-app-ctx");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return ctx;
}

int run(const char* argv0) {
  // Before any thread starts: every process of the shell's tree (the
  // engine's too) marks its sound-server clients as the shell's.
  ingest::mark_own_process_tree();
  AppContext ctx = build_context_on_large_stack();

  register_own_scheme();
  // The engine prints its start-up parameters at info level; keep quiet
  // unless diagnostics were asked for.
  if (qEnvironmentVariableIsEmpty("CHORVIA_LOG")) QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  QCoreApplication::setOrganizationName(QStringLiteral("Chorvia"));
  QCoreApplication::setApplicationName(QStringLiteral("chorvia"));
  QCoreApplication::setApplicationVersion(QString::fromUtf8(ctx.version.data(), qsizetype(ctx.version.size())));
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

  static std::string program = argv0 ? argv0 : "chorvia";
  static int qt_argc = 1;
  static char* qt_argv[] = {program.data(), nullptr};
  QApplication app(qt_argc, qt_argv);
  app.setQuitOnLastWindowClosed(false);  // the main window decides

  // Whether there is a hardware GPU is what GL reports for the context the
  // engine will share, not which device files exist. The choices below hold
  // until the engine starts with the first profile (in ShellApp).
  const std::string renderer = gl_renderer();
  const bool hardware_gpu = is_hardware_gl_renderer(renderer);
  logger()->info("OpenGL renderer \"{}\": {}", renderer, hardware_gpu ? "hardware GPU" : "no hardware GPU");
  // Without a hardware GPU, OpenGL is a rasterizer on the CPU (Mesa's
  // llvmpipe), and every frame of the page would be composited there over
  // the whole window, whatever changed: tens of milliseconds of CPU for a
  // clock's tick or a call card's video frame. Qt Quick's software renderer
  // makes the engine composite in software too, and both redraw only what
  // changed; WebGL keeps the CPU's GL (engine_arguments).
  if (!hardware_gpu) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // The engine's command line is ours alone: the browser arguments of the
  // configuration, never anything from the user's argv or environment.
  const std::string engine_args = engine_arguments(ctx.browser_args, hardware_gpu);
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray(engine_args.data(), qsizetype(engine_args.size())));

  int code = 0;
  {
    ShellApp shell(ctx);
    shell.setup_main_window();
    code = app.exec();
    shell.shut_down();
    // Leaving this scope closes the windows and then the profile, which is
    // what writes the page's storage to disk; skipping it loses recent
    // local-storage writes.
  }
  return code;
}

}  // namespace
}  // namespace chorvia

namespace chorvia {
int app_main(const char* argv0) { return run(argv0); }
}  // namespace chorvia

int main(int argc, char** argv) {
  (void)argc;
  return chorvia::app_main(argv[0]);
}
