// ApplyServerConfig: fills the server settings and the server logger from
// the `server` section of the configuration file, once, when the server is
// created.
//
//   http::ServerSettings settings;
//   if (Error e = http::ApplyServerConfig(settings, server_logger)) {
//     fmt::print("{}\n", e.FullText());  // the start fails
//     return 1;
//   }
//
// Not thread-safe: called during start-up, before the logger is shared.
#pragma once

#include "core/base/error.h"
#include "core/http/server_settings.h"

namespace itemgate::config {
class Reader;
}
namespace itemgate::log {
class Logger;
}

namespace itemgate::http {

// Reads config::Default(). Without a configuration file every default is
// kept. On success `settings` holds the file's values over the defaults,
// normalised: `address` holds the plain-HTTP listen addresses (each
// "host:port" or ":port"; empty only when TLS took them over), and
// `https_addr` the TLS listen addresses, non-empty exactly when TLS is to be
// served. The server logger has its directory (made when missing), level and
// `logger` section applied.
// Fails with the reader's error when the file cannot be parsed, with
// "invalid value ... for server setting ..." for a value of the wrong form,
// or with the logger's error for its section or directory; `settings` and
// the logger may then be partly changed, and the start must fail.
Error ApplyServerConfig(ServerSettings& settings, log::Logger& server_logger);

// The same over a given reader.
Error ApplyServerConfig(config::Reader& reader, ServerSettings& settings,
                        log::Logger& server_logger);

}  // namespace itemgate::http
