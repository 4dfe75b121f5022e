/*
 * Sets SSL_CERT_FILE to resources/cacert.pem beside the executable unless it already holds a
 * non-empty value. Windows uses the wide putenv because the path there is wide.
 */
#include "app/https_roots.hpp"

#include <cstdlib>

#include "core/paths.hpp"

namespace tarnwick {

void use_shipped_ca_bundle_by_default() {
    if (const char* current = std::getenv("SSL_CERT_FILE"); current != nullptr && *current != '\0') {
        return;
    }
    const std::filesystem::path bundle = executable_path().parent_path() / "resources" / "cacert.pem";
#if defined(_WIN32)
    _wputenv_s(L"SSL_CERT_FILE", bundle.c_str());
#else
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
#endif
}

}  // namespace tarnwick
