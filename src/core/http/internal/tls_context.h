// The TLS context of the https listeners (builds with OpenSSL only).
#pragma once

#ifdef ITEMGATE_HAVE_TLS
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "core/base/result.h"
#include "core/http/server_settings.h"

namespace itemgate::http::internal {

// A TLS server context holding the certificate chain and private key of
// `settings` (https_cert_path, https_key_path), read once at start; TLS 1.2
// and later. Fails naming the file that cannot be read, or the key that
// does not match the certificate.
Result<std::unique_ptr<boost::asio::ssl::context>> MakeTlsContext(
    const ServerSettings& settings);

}  // namespace itemgate::http::internal
#endif
