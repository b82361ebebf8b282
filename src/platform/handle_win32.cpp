#include "platform/handle_win32.h"

#include <cstdint>

namespace orvanto::platform::win32 {

void KernelHandleTraits::close(Value handle) noexcept { ::CloseHandle(handle); }

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_utf16(std::wstring& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<wchar_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<wchar_t>(0xD800 | (c >> 10));
        out += static_cast<wchar_t>(0xDC00 | (c & 0x3FF));
    }
}

}  // namespace

// Written out here rather than left to MultiByteToWideChar / WideCharToMultiByte, whose
// handling of invalid input has differed between Windows versions.
std::wstring to_wide(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    std::size_t index = 0;
    while (index < utf8.size()) {
        auto lead = static_cast<unsigned char>(utf8[index]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        if (length == 1) {
            out += static_cast<wchar_t>(lead);
            ++index;
            continue;
        }
        char32_t c = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        std::size_t taken = 1;
        bool valid = length != 0;
        for (; valid && taken < length; ++taken) {
            if (index + taken >= utf8.size()) {
                valid = false;
                break;
            }
            auto next = static_cast<unsigned char>(utf8[index + taken]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
        if (valid && ((length == 2 && c < 0x80) || (length == 3 && c < 0x800) || (length == 4 && c < 0x10000) ||
                      (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF))
            valid = false;
        if (!valid) {
            out += static_cast<wchar_t>(REPLACEMENT);
            index += taken == 0 ? 1 : taken;
            continue;
        }
        append_utf16(out, c);
        index += length;
    }
    return out;
}

std::string to_utf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t index = 0; index < wide.size(); ++index) {
        char32_t unit = static_cast<char16_t>(wide[index]);
        if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < wide.size()) {
            char32_t low = static_cast<char16_t>(wide[index + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++index;
                continue;
            }
        }
        append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? REPLACEMENT : unit);
    }
    return out;
}

std::filesystem::path path_from_wide(std::wstring_view wide) { return std::filesystem::path(std::wstring(wide)); }

namespace {

// Where an insert such as "%1" or "%2!s!" starts in a system message, and how long it is.
std::size_t insert_length(std::wstring_view message, std::size_t at) {
    if (message[at] != L'%' || at + 1 >= message.size()) return 0;
    std::size_t end = at + 1;
    while (end < message.size() && end - at <= 2 && message[end] >= L'0' && message[end] <= L'9') ++end;
    if (end == at + 1 || message[at + 1] == L'0') return 0;
    if (end < message.size() && message[end] == L'!') {
        auto close = message.find(L'!', end + 1);
        if (close != std::wstring_view::npos) end = close + 1;
    }
    return end - at;
}

}  // namespace

std::string error_text(DWORD code, std::wstring_view subject) {
    LocalMemory<wchar_t> buffer;
    // Inserts are filled here, not by the system: it would read arguments nobody passed.
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(buffer.out()), 0, nullptr);
    std::wstring_view message(buffer.get() != nullptr ? buffer.get() : L"", length);
    while (!message.empty() &&
           (message.back() == L' ' || message.back() == L'\r' || message.back() == L'\n' || message.back() == L'\t'))
        message.remove_suffix(1);
    std::wstring filled;
    for (std::size_t at = 0; at < message.size();) {
        std::size_t insert = insert_length(message, at);
        if (insert == 0) {
            filled += message[at++];
            continue;
        }
        // The first insert names the file or program the call was about; the others stand for
        // values only the system had.
        bool first = message.substr(at, 2) == L"%1" && (insert == 2 || message[at + 2] == L'!');
        filled += first && !subject.empty() ? std::wstring(subject) : std::wstring(L"?");
        at += insert;
    }
    std::string text = filled.empty() ? "unknown error" : to_utf8(filled);
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace orvanto::platform::win32
