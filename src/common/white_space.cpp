#include "common/white_space.h"

#include "common/utf8.h"

namespace orvanto {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text, TrimEnds ends) {
    std::size_t begin = 0;
    if (ends == TrimEnds::both) {
        while (begin < text.size()) {
            Utf8Char decoded = decode_utf8_char(text, begin);
            if (!decoded.valid || !is_white_space(decoded.code_point)) break;
            begin += decoded.length;
        }
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Back to the lead byte of the last character. A lead byte is never a continuation
        // byte, so a forward decoding starts a character there too.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        Utf8Char decoded = decode_utf8_char(text, start);
        if (!decoded.valid || start + decoded.length != end || !is_white_space(decoded.code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace orvanto
