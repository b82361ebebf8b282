#include "url/idna.h"

#include <windows.h>

#include <string_view>

#include "platform/handle_win32.h"

namespace orvanto::url {

namespace {

// Both conversions take 0 flags: unassigned code points are refused and the STD3 rules are not
// applied, as the URL Standard asks.
std::wstring convert(int (*call)(DWORD, LPCWSTR, int, LPWSTR, int), std::wstring_view input) {
    int length = call(0, input.data(), static_cast<int>(input.size()), nullptr, 0);
    if (length <= 0) return {};
    std::wstring output(static_cast<std::size_t>(length), L'\0');
    length = call(0, input.data(), static_cast<int>(input.size()), output.data(), length);
    if (length <= 0) return {};
    output.resize(static_cast<std::size_t>(length));
    return output;
}

bool is_alabel(std::wstring_view label) {
    return label.size() >= 4 && (label[0] == L'x' || label[0] == L'X') && (label[1] == L'n' || label[1] == L'N') &&
           label[2] == L'-' && label[3] == L'-';
}

// IdnToAscii passes an "xn--" label through without decoding it; one that is not the encoding
// of a valid label must fail as it does with libidn2.
bool alabels_are_valid(std::wstring_view ascii) {
    while (!ascii.empty()) {
        std::size_t dot = ascii.find(L'.');
        std::wstring_view label = ascii.substr(0, dot);
        if (is_alabel(label)) {
            std::wstring unicode = convert(::IdnToUnicode, label);
            if (unicode.empty() || unicode == label) return false;
            std::wstring again = convert(::IdnToAscii, unicode);
            if (::CompareStringOrdinal(again.data(), static_cast<int>(again.size()), label.data(),
                                       static_cast<int>(label.size()), TRUE) != CSTR_EQUAL)
                return false;
        }
        if (dot == std::wstring_view::npos) break;
        ascii.remove_prefix(dot + 1);
    }
    return true;
}

}  // namespace

// The system's IDNA conversion. NB: it applies the transitional mappings of UTS 46 (U+00DF
// becomes "ss", U+03C2 becomes U+03C3) where the URL Standard keeps those characters.
Result<std::string> idna_to_ascii(const std::string& domain) {
    std::wstring ascii = convert(::IdnToAscii, platform::win32::to_wide(domain));
    if (ascii.empty() || !alabels_are_valid(ascii)) return make_error("idna");
    return platform::win32::to_utf8(ascii);
}

}  // namespace orvanto::url
