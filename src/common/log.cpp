/*
 * Keeps one logger per name in a map guarded by a mutex, reading the level from the environment
 * when a logger is created, so a later change leaves existing loggers as they are.
 */
#include "common/log.h"

#include <cstdlib>
#include <mutex>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unordered_map>

namespace chorvia::log {
namespace {

std::mutex g_mutex;
std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> g_loggers;

spdlog::level::level_enum configured_level() {
  const char* env = std::getenv("CHORVIA_LOG");
  if (!env || !*env) return spdlog::level::off;
  // spdlog turns an unrecognised name into off, so a misspelt level silences logging.
  return spdlog::level::from_str(env);
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  std::lock_guard lock(g_mutex);
  auto it = g_loggers.find(name);
  if (it != g_loggers.end()) return it->second;
  auto level = configured_level();
  std::shared_ptr<spdlog::logger> logger;
  if (level == spdlog::level::off) {
    logger = std::make_shared<spdlog::logger>(name);  // no sink attached
  } else {
    // Created under g_mutex by the first enabled logger, then shared.
    static auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    logger = std::make_shared<spdlog::logger>(name, sink);
  }
  logger->set_level(level);
  g_loggers.emplace(name, logger);
  return logger;
}

}  // namespace chorvia::log
