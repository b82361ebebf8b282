#include "platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>

#include "platform/handle_win32.h"

namespace orvanto::platform {

namespace {

// Tells this form from the other builds' (which start with 1), so that a value from another
// system is refused at once rather than handed to the system to fail on.
constexpr unsigned char FORMAT_VERSION = 2;
// Binds every protected value to its purpose, so that another program of the same user cannot
// pass its own protected data off as ours, nor ours as its own, by accident.
constexpr std::string_view ENTROPY = "orvanto protected secret v1";

DATA_BLOB blob_of(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

Result<std::string> protect_secret(std::string_view plain) {
    DATA_BLOB input = blob_of(plain);
    DATA_BLOB entropy = blob_of(ENTROPY);
    DATA_BLOB output{};
    if (!::CryptProtectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output))
        return make_error("the secret cannot be protected: " + win32::last_error_text());
    win32::LocalMemory<BYTE> sealed(output.pbData);
    std::string out(1, static_cast<char>(FORMAT_VERSION));
    out.append(reinterpret_cast<const char*>(sealed.get()), output.cbData);
    return out;
}

Result<std::string> unprotect_secret(std::string_view protected_bytes) {
    if (protected_bytes.size() < 2 || static_cast<unsigned char>(protected_bytes[0]) != FORMAT_VERSION)
        return make_error("not a protected secret of this application");
    DATA_BLOB input = blob_of(protected_bytes.substr(1));
    DATA_BLOB entropy = blob_of(ENTROPY);
    DATA_BLOB output{};
    if (!::CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output))
        return make_error("the secret was protected for another user account or has been damaged");
    win32::LocalMemory<BYTE> plain(output.pbData);
    std::string text(reinterpret_cast<const char*>(plain.get()), output.cbData);
    ::SecureZeroMemory(plain.get(), output.cbData);
    return text;
}

}  // namespace orvanto::platform

namespace orvanto::platform {

// The system keeps the key with the user's account: there is no key file to move aside.
void set_key_file_reporter(KeyFileReporter) {}

}  // namespace orvanto::platform
