#pragma once
// Logging facade: one named logger per source file ("chorvia::router", ...).
// Every logger is off unless CHORVIA_LOG names a level (trace, debug, info,
// warn, error); then records go to standard error. Nothing that carries a
// secret (session token, ingest URL, cookie value) may be passed to a logger.
#include <memory>
#include <spdlog/logger.h>
#include <string>

namespace chorvia::log {

// Returns the logger for `name`, creating it on first use. Thread-safe.
std::shared_ptr<spdlog::logger> get(const std::string& name);

}  // namespace chorvia::log
