/*
 * Converts through libidn2 with NFC input and nontransitional processing, freeing the library's
 * buffer on both the error and success paths.
 */
#include "url/idna.h"

#include <idn2.h>

namespace orvanto::url {

Result<std::string> idna_to_ascii(const std::string& domain) {
    char* output = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
        idn2_free(output);
        return make_error(idn2_strerror(rc));
    }
    std::string result = output;
    idn2_free(output);
    return result;
}

}  // namespace orvanto::url
